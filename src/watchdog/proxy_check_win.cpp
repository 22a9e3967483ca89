#include "watchdog/proxy_check_win.hpp"

#include <variant>

#include "helper_log/log_writer_win.hpp"
#include "platform/file_trust.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick::watchdog {
namespace {

using win::SHARE_ALL;

// Enough to check a folder and open entries under it: never data access, so no share
// mode of the client's own handles can conflict.
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_READ_ATTRIBUTES | READ_CONTROL;

// A folder or file of the data directory that passed its checks, and its final path.
struct Verified {
  win::UniqueHandle handle;
  std::wstring path;
};
struct NotOpened {
  DWORD error;
};
struct Untrusted {};
using Opened = std::variant<Verified, NotOpened, Untrusted>;

// `owner_user`: the user who, besides SYSTEM and Administrators, may own it; absent: anyone.
Opened verify(win::UniqueHandle handle, FileKind kind, const std::wstring& expected_path,
              const std::optional<std::string>& owner_user) {
  const auto facts = win::handle_facts(handle.get());
  if (!facts || !handle_is_trusted(*facts, kind, expected_path)) return Untrusted{};
  if (owner_user) {
    const auto owner = win::owner_sid(handle.get());
    if (!owner || !owner_is_trusted(*owner, *owner_user)) return Untrusted{};
  }
  return Verified{std::move(handle), facts->final_path};
}

Opened opened_or_error(std::variant<win::UniqueHandle, OsError> result, FileKind kind, const std::wstring& expected,
                       const std::optional<std::string>& owner_user) {
  if (const auto* error = std::get_if<OsError>(&result)) return NotOpened{error->code};
  return verify(std::move(std::get<win::UniqueHandle>(result)), kind, expected, owner_user);
}

// The data directory itself: its trust is settled when the service starts; here it only
// has to be a real folder on disk, and its final path is the root of every check below.
Opened open_data_dir(const std::wstring& path) {
  auto result = win::open_folder_by_path(path, FOLDER_ACCESS);
  if (const auto* error = std::get_if<OsError>(&result)) return NotOpened{error->code};
  auto folder = std::move(std::get<win::UniqueHandle>(result));
  const auto facts = win::handle_facts(folder.get());
  if (!facts || facts->reparse_point || !facts->directory || !facts->disk) return Untrusted{};
  return Verified{std::move(folder), facts->final_path};
}

Opened open_under(const Verified& parent, const std::wstring& name, FileKind kind, ACCESS_MASK access, DWORD share,
                  const std::optional<std::string>& owner_user = std::nullopt) {
  if (!is_single_component(name)) return Untrusted{};
  return opened_or_error(win::open_entry(parent.handle.get(), name, access, share), kind, parent.path + L"\\" + name,
                         owner_user);
}

// The folder "sessions\<sid>", verified step by step.
Opened open_user_folder(const Verified& data, const std::string& sid) {
  Opened sessions = open_under(data, L"sessions", FileKind::Directory, FOLDER_ACCESS, SHARE_ALL);
  const auto* verified = std::get_if<Verified>(&sessions);
  if (verified == nullptr) return sessions;
  return open_under(*verified, win::to_wide(sid), FileKind::Directory, FOLDER_ACCESS, SHARE_ALL, sid);
}

Opened open_marker(ACCESS_MASK access, const std::optional<std::string>& owner_user) {
  const auto dir = data_dir();
  if (!dir) return Untrusted{};
  Opened data = open_data_dir(*dir);
  const auto* verified = std::get_if<Verified>(&data);
  if (verified == nullptr) return data;
  return open_under(*verified, L"proxy_owner.json", FileKind::File, access, SHARE_ALL, owner_user);
}

// Absent when a component could not be opened (normally: it does not exist), Failed
// when one is not what it claims; otherwise the verified value.
template <typename Next>
LockProbe then(const Opened& opened, Next next) {
  if (std::holds_alternative<NotOpened>(opened)) return LockProbe::Absent;
  if (std::holds_alternative<Untrusted>(opened)) return LockProbe::Failed;
  return next(std::get<Verified>(opened));
}

}  // namespace

LockProbe probe_app_alive_lock(const std::string& sid) {
  const auto dir = data_dir();
  if (!dir) return LockProbe::Failed;
  const std::wstring name = L"app_alive.lock";
  return then(open_data_dir(*dir), [&](const Verified& data) {
    return then(open_user_folder(data, sid), [&](const Verified& folder) {
      // Attributes only first (no share mode conflicts with that): the file must be a
      // plain file before the service opens it for writing.
      return then(open_under(folder, name, FileKind::File, FILE_READ_ATTRIBUTES, SHARE_ALL), [&](const Verified&) {
        // No sharing at all: any other open handle, whatever its own share mode, makes this fail.
        const Opened lock = open_under(folder, name, FileKind::File, GENERIC_READ | GENERIC_WRITE, 0);
        if (const auto* refused = std::get_if<NotOpened>(&lock))
          return refused->error == ERROR_SHARING_VIOLATION ? LockProbe::Held : LockProbe::Failed;
        return std::holds_alternative<Verified>(lock) ? LockProbe::Free : LockProbe::Failed;
      });
    });
  });
}

std::optional<OwnerMarker> read_owner_marker() {
  const Opened opened = open_marker(GENERIC_READ | READ_CONTROL, std::nullopt);
  const auto* marker = std::get_if<Verified>(&opened);
  if (marker == nullptr) return std::nullopt;
  // Whose it is, is decided with the console user at hand; unreadable counts as nobody's.
  OwnerMarker file{{}, win::owner_sid(marker->handle.get()).value_or("")};
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(marker->handle.get(), chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
    if (got == 0) return file;
    if (file.text.size() + got > MAX_MARKER_BYTES) return std::nullopt;
    file.text.append(chunk, got);
  }
}

void delete_owner_marker(const std::string& sid) {
  const Opened opened = open_marker(DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, sid);
  const auto* marker = std::get_if<Verified>(&opened);
  if (marker == nullptr) return;
  FILE_DISPOSITION_INFO dispose{TRUE};
  ::SetFileInformationByHandle(marker->handle.get(), FileDispositionInfo, &dispose, sizeof dispose);
}

}  // namespace lumenwick::watchdog
