#include "helper_log/log_writer_win.hpp"

#include <windows.h>

#include "helper_log/log_line.hpp"
#include "platform/win/verified_file.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {
namespace {

constexpr wchar_t LOG_NAME[] = L"helper.log";
constexpr wchar_t LOG_1[] = L"helper.log.1";
constexpr wchar_t LOG_2[] = L"helper.log.2";

// Append only; other processes may read, write, rename and delete it meanwhile.
win::UniqueHandle open_log(const TrustedDir& dir, LogNotes& notes) {
  return open_own_file(dir, LOG_NAME, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, notes);
}

std::optional<std::uint64_t> file_size(HANDLE file) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file, &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// `from` takes the name `to`, whose distrusted holder is moved aside first rather
// than renamed onto.
void shift(const TrustedDir& dir, const wchar_t* from, const wchar_t* to, LogNotes& notes) {
  const win::UniqueHandle source = open_own_file(dir, from, DELETE, OPEN_EXISTING, notes);
  if (!source) return;
  open_own_file(dir, to, 0, OPEN_EXISTING, notes);
  win::rename_by_handle(source.get(), dir.path + L"\\" + to, true);
}

}  // namespace

std::size_t HandleAppend::write(std::string_view bytes) {
  const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  return ::WriteFile(file_, bytes.data(), chunk, &written, nullptr) ? written : 0;
}

// The append handle cannot cut; a second handle on the same file can.
bool HandleAppend::truncate(std::uint64_t size) {
  const win::UniqueHandle cut(
      ::ReOpenFile(file_, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return cut && ::SetFileInformationByHandle(cut.get(), FileEndOfFileInfo, &end, sizeof end);
}

bool LogWriter::open_locked(LogNotes& notes) {
  const auto dir = trusted_data_dir(notes);
  if (!dir) return false;
  file_ = open_log(*dir, notes);
  return static_cast<bool>(file_);
}

void LogWriter::rotate_locked(LogNotes& notes) {
  file_.reset();
  const auto dir = trusted_data_dir(notes);  // also recreates a removed folder
  if (!dir) return;
  if (const auto oldest = open_own_file(*dir, LOG_2, DELETE, OPEN_EXISTING, notes))
    win::delete_by_handle(oldest.get());
  shift(*dir, LOG_1, LOG_2, notes);
  shift(*dir, LOG_NAME, LOG_1, notes);
  file_ = open_log(*dir, notes);
}

void LogWriter::write_locked(const std::string& line, std::optional<std::uint64_t> size) {
  HandleAppend file(file_.get());
  appender_.append(file, line, size);  // a failure is ignored; the handle stays open
}

void LogWriter::write_notes_locked(const LogNotes& notes) {
  if (notes.empty() || !file_) return;
  const std::int64_t now = unix_now_ms().value_or(0);
  for (const std::string& note : notes) write_locked(format_log_line(now, note), file_size(file_.get()));
}

void LogWriter::append(std::string_view message) {
  const auto now = unix_now_ms();
  if (!now) return;
  const std::string line = format_log_line(*now, message);

  std::lock_guard lock(mutex_);
  LogNotes notes;
  if (!file_ && !open_locked(notes)) return;
  auto size = file_size(file_.get());
  if (size && *size > LOG_ROTATE_THRESHOLD) {
    rotate_locked(notes);
    if (!file_) return;
    size = file_size(file_.get());
  }
  if (!notes.empty()) {
    write_notes_locked(notes);
    size = file_size(file_.get());
  }
  write_locked(line, size);
}

void LogWriter::open() {
  std::lock_guard lock(mutex_);
  LogNotes notes;
  if (!file_ && open_locked(notes)) write_notes_locked(notes);
}

namespace {
LogWriter& process_writer() {
  static NoDestructor<LogWriter> writer;
  return *writer;
}
}  // namespace

void append_log_line(std::string_view message) { process_writer().append(message); }

void open_helper_log() { process_writer().open(); }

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
