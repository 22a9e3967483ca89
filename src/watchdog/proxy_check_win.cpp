#include "watchdog/proxy_check_win.hpp"

#include "helper_log/log_writer_win.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"

namespace lumenwick::watchdog {

std::optional<std::wstring> app_alive_lock_path(const std::string& sid) {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir + L"\\sessions\\" + win::to_wide(sid) + L"\\app_alive.lock";
}

std::optional<std::wstring> owner_marker_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir + L"\\proxy_owner.json";
}

LockProbe probe_lock_file(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return LockProbe::Absent;
  // No sharing at all: any other open handle, whatever its own share mode, makes this fail.
  const win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) return LockProbe::Free;
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? LockProbe::Held : LockProbe::Failed;
}

LockProbe probe_app_alive_lock(const std::string& sid) {
  const auto path = app_alive_lock_path(sid);
  if (!path) return LockProbe::Failed;
  return probe_lock_file(*path);
}

std::optional<std::string> read_owner_marker() {
  const auto path = owner_marker_path();
  if (!path) return std::nullopt;
  // The client may rewrite or delete the marker at any moment: share everything.
  const win::UniqueHandle file(::CreateFileW(path->c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
    if (got == 0) return text;
    if (text.size() + got > MAX_MARKER_BYTES) return std::nullopt;
    text.append(chunk, got);
  }
}

void delete_owner_marker() {
  if (const auto path = owner_marker_path()) ::DeleteFileW(path->c_str());
}

}  // namespace lumenwick::watchdog
