#include "helper_log/log_writer_win.hpp"

#include <windows.h>

#include <cstdio>

#include "helper_log/log_line.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

// Milliseconds since 1970 from the precise clock; absent before 1970.
std::optional<std::int64_t> unix_now_ms() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::int64_t EPOCH_TICKS = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
  if (ticks < EPOCH_TICKS) return std::nullopt;
  return (ticks - EPOCH_TICKS) / 10000;
}

win::UniqueHandle open_log(const std::wstring& dir) {
  const std::wstring path = dir + L"\\helper.log";
  // Append only; other processes may read, write, rename and delete it meanwhile.
  return win::UniqueHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void create_directories(const std::wstring& dir) {
  if (::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return;
  const auto cut = dir.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut == 0 || dir[cut - 1] == L':' || dir[cut - 1] == L'\\') return;
  create_directories(dir.substr(0, cut));
  ::CreateDirectoryW(dir.c_str(), nullptr);
}

}  // namespace

std::optional<std::wstring> data_dir() {
  const auto program_data = win::environment_variable(L"ProgramData");
  if (!program_data) return std::nullopt;
  return data_dir_from(*program_data);
}

std::optional<std::wstring> ensure_data_dir() {
  auto dir = data_dir();
  if (dir) create_directories(*dir);
  return dir;
}

bool LogWriter::open_locked() {
  const auto dir = ensure_data_dir();
  if (!dir) return false;
  file_ = open_log(*dir);
  return static_cast<bool>(file_);
}

void LogWriter::rotate_locked() {
  file_.reset();
  if (const auto dir = ensure_data_dir()) {
    const std::wstring base = *dir + L"\\helper.log";
    ::DeleteFileW((base + L".2").c_str());
    if (exists(base + L".1")) ::MoveFileExW((base + L".1").c_str(), (base + L".2").c_str(), MOVEFILE_REPLACE_EXISTING);
    if (exists(base)) ::MoveFileExW(base.c_str(), (base + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  open_locked();
}

void LogWriter::append(std::string_view message) {
  const auto now = unix_now_ms();
  if (!now) return;
  const std::string line = format_log_line(*now, message);

  std::lock_guard lock(mutex_);
  if (!file_ && !open_locked()) return;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file_.get(), &size) && static_cast<std::uint64_t>(size.QuadPart) > LOG_ROTATE_THRESHOLD) {
    rotate_locked();
    if (!file_) return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    if (!::WriteFile(file_.get(), data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

void append_log_line(std::string_view message) {
  static LogWriter* const writer = new LogWriter();  // lives for the process; never destroyed
  writer->append(message);
}

void watchdog_line(std::string_view message) {
  std::string copy = "[watchdog] ";
  copy += message;
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    const std::string text = copy + '\n';
    DWORD written = 0;
    ::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  append_log_line(copy);
}

}  // namespace lumenwick
