#include "helper_log/log_writer_win.hpp"

#include <windows.h>

#include "helper_log/log_line.hpp"
#include "platform/win/text.hpp"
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

std::wstring in_dir(const TrustedDir& dir, std::wstring_view name) { return dir.path + L"\\" + std::wstring(name); }

// Some entry has the name (an attribute-only open, which no share mode refuses).
bool name_taken(const TrustedDir& dir, std::wstring_view name) {
  return static_cast<bool>(win::open_no_follow(in_dir(dir, name), FILE_READ_ATTRIBUTES, win::SHARE_ALL, OPEN_EXISTING));
}

struct FileIdentity {
  DWORD volume;
  DWORD high;
  DWORD low;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool delete_pending(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

// `from` takes the name `to`, whose distrusted holder is moved aside first rather
// than renamed onto.
void shift(const TrustedDir& dir, const wchar_t* from, const wchar_t* to, LogNotes& notes) {
  const win::UniqueHandle source = open_own_file(dir, from, DELETE, OPEN_EXISTING, notes);
  if (!source) return;
  open_own_file(dir, to, 0, OPEN_EXISTING, notes);
  win::rename_by_handle(source.get(), in_dir(dir, to), true);
}

// The file `name` goes, and its name is free at once even while another program
// holds it open with delete sharing (a delete alone would leave the name taken
// until that program lets go): renamed to a fresh name first, then deleted. A
// holder that denies delete sharing keeps it where it is.
void discard(const TrustedDir& dir, const wchar_t* name, LogNotes& notes) {
  const win::UniqueHandle file = open_own_file(dir, name, DELETE, OPEN_EXISTING, notes);
  if (!file) return;
  const std::wstring aside = untrusted_name(name, unix_now_ms().value_or(0));
  const bool moved = win::rename_by_handle(file.get(), in_dir(dir, aside), false);
  win::delete_by_handle(file.get());
  if (moved && name_taken(dir, aside))  // still open elsewhere: it goes when that program closes it
    notes.push_back("[helper-log] " + win::to_utf8(name) + " is held open by another program: moved aside as " +
                    win::to_utf8(aside));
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
  const std::wstring fallback = !options_.fallback_dir.empty() ? options_.fallback_dir
                                                               : fallback_log_dir().value_or(std::wstring());
  dir_ = trusted_log_dir(notes, fallback);
  if (!dir_) return false;
  keep_run_marker_locked(notes);
  file_ = open_log(*dir_, notes);
  next_name_check_ = std::chrono::steady_clock::now() + options_.name_check_interval;
  return static_cast<bool>(file_);
}

// The open file is still the one named helper.log in its folder: not deleted (a
// delete only marks a file that is open), not renamed, its folder not gone.
bool LogWriter::still_named_locked() {
  if (!dir_ || delete_pending(file_.get())) return false;
  const win::UniqueHandle named =
      win::open_no_follow(in_dir(*dir_, LOG_NAME), FILE_READ_ATTRIBUTES, win::SHARE_ALL, OPEN_EXISTING);
  const auto mine = identity(file_.get());
  const auto there = named ? identity(named.get()) : std::nullopt;
  return mine && there && *mine == *there;
}

void LogWriter::rotate_locked(LogNotes& notes) {
  file_.reset();
  dir_ = trusted_log_dir(notes, !options_.fallback_dir.empty() ? options_.fallback_dir
                                                                : fallback_log_dir().value_or(std::wstring()));
  if (!dir_) return;
  keep_run_marker_locked(notes);
  const TrustedDir& dir = *dir_;
  discard(dir, LOG_2, notes);
  if (name_taken(dir, LOG_2)) {
    // Held without delete sharing: ".1" cannot move on, so it makes room for the full log.
    if (name_taken(dir, LOG_1)) {
      discard(dir, LOG_1, notes);
      notes.push_back("[helper-log] helper.log.2 is held open by another program: helper.log.1 dropped");
    }
  } else {
    shift(dir, LOG_1, LOG_2, notes);
  }
  shift(dir, LOG_NAME, LOG_1, notes);
  file_ = open_log(dir, notes);
  if (!file_) return;
  next_name_check_ = std::chrono::steady_clock::now() + options_.name_check_interval;
  // Still the full file: its name could not be given up. Cutting it keeps the log
  // bounded; what was in it is lost, and the line says so.
  const auto size = file_size(file_.get());
  if (size && *size > LOG_ROTATE_THRESHOLD) {
    const char* blocker = name_taken(dir, LOG_1) ? "helper.log.1" : "helper.log";
    HandleAppend cut(file_.get());
    if (cut.truncate(0))
      notes.push_back("[helper-log] rotation blocked (" + std::string(blocker) +
                      " is held open by another program): helper.log cut, " + std::to_string(*size) + " bytes lost");
  }
}

void LogWriter::write_locked(const std::string& line, std::optional<std::uint64_t> size) {
  HandleAppend file(file_.get());
  appender_.append(file, line, size);  // a failure is ignored; the handle stays open
}

void LogWriter::write_notes_locked(const LogNotes& notes) {
  if (notes.empty() || !file_) return;
  const std::int64_t now = unix_now_ms().value_or(0);
  std::string text;
  for (const std::string& note : notes) text += format_log_line(now, note);
  write_locked(text, file_size(file_.get()));
}

void LogWriter::write_entries(std::string text) {
  std::lock_guard lock(mutex_);
  LogNotes notes;
  if (!file_ && !open_locked(notes)) return;
  if (std::chrono::steady_clock::now() >= next_name_check_) {
    next_name_check_ = std::chrono::steady_clock::now() + options_.name_check_interval;
    if (!still_named_locked()) {
      file_.reset();
      if (!open_locked(notes)) return;
    }
  }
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
  write_locked(text, size);
}

void LogWriter::append(std::string_view message) {
  const auto now = unix_now_ms();
  if (!now) return;
  write_entries(format_log_line(*now, message));  // formatted before the lock
}

void LogWriter::append_batch(const std::vector<std::string>& messages) {
  const auto now = unix_now_ms();
  if (!now || messages.empty()) return;
  std::string text;
  for (const std::string& message : messages) text += format_log_line(*now, message);
  write_entries(std::move(text));
}

void LogWriter::open() {
  std::lock_guard lock(mutex_);
  LogNotes notes;
  if (!file_ && open_locked(notes)) write_notes_locked(notes);
}

// A folder made anew (deleted while the service runs, or the fallback) gets the
// marker too, so that a kill after that is still seen at the next start.
void LogWriter::keep_run_marker_locked(LogNotes& notes) {
  if (run_marked_ && dir_) open_own_file(*dir_, RUN_MARKER_NAME, 0, OPEN_ALWAYS, notes);
}

void LogWriter::mark_run_started() {
  bool unclean = false;
  {
    std::lock_guard lock(mutex_);
    LogNotes notes;
    if (!dir_ && !open_locked(notes)) return;
    // Only a marker this service's account owns counts: users may create files here.
    if (const auto left = open_own_file(*dir_, RUN_MARKER_NAME, READ_CONTROL, OPEN_EXISTING, notes))
      unclean = owner_is_trusted(win::owner_sid(left.get()).value_or(""), win::process_user_sid());
    run_marked_ = true;
    keep_run_marker_locked(notes);
    write_notes_locked(notes);
  }
  if (unclean) append(UNCLEAN_END_LINE);
}

void LogWriter::mark_run_ended() {
  std::lock_guard lock(mutex_);
  LogNotes notes;
  run_marked_ = false;
  if (!dir_) return;
  if (const auto marker = open_own_file(*dir_, RUN_MARKER_NAME, DELETE, OPEN_EXISTING, notes))
    win::delete_by_handle(marker.get());
  write_notes_locked(notes);
}

namespace {
LogWriter& process_writer() {
  static NoDestructor<LogWriter> writer;
  return *writer;
}
}  // namespace

void append_log_line(std::string_view message) { process_writer().append(message); }

void append_log_lines(const std::vector<std::string>& messages) { process_writer().append_batch(messages); }

void open_helper_log() { process_writer().open(); }

void mark_run_started() { process_writer().mark_run_started(); }

void mark_run_ended() { process_writer().mark_run_ended(); }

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
