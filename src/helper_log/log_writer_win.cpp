#include "helper_log/log_writer_win.hpp"

#include <windows.h>

#include "helper_log/log_line.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {
namespace {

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

// Deleted, not just renamed: marked for deletion, or without a name left (a
// file deleted from Linux under Wine).
bool deleted(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
         (info.DeletePending || info.NumberOfLinks == 0);
}

// The notes one operation gathers, written once the log is open.
struct PendingNotes {
  PendingNotes() = default;
  PendingNotes(const PendingNotes&) = delete;
  PendingNotes& operator=(const PendingNotes&) = delete;
  std::vector<std::string> lines;
  const LogNoteSink sink = [this](std::string note) { lines.push_back(std::move(note)); };
};

// `from` takes the name `to`, whose distrusted holder is moved aside first rather
// than renamed onto.
void shift(const TrustedDir& dir, const std::wstring& from, const std::wstring& to, const LogNoteSink& note) {
  const win::UniqueHandle source = open_own_file(dir, from, DELETE, OPEN_EXISTING, note);
  if (!source) return;
  open_own_file(dir, to, 0, OPEN_EXISTING, note);
  (void)win::rename_by_handle(source.get(), in_dir(dir, to), true);
}

// The file `name` goes, and its name is free at once even while another program
// holds it open with delete sharing (a delete alone would leave the name taken
// until that program lets go): renamed to a fresh name first, then deleted. A
// holder that denies delete sharing keeps it where it is.
void discard(const TrustedDir& dir, const std::wstring& name, const LogNoteSink& note) {
  win::UniqueHandle file = open_own_file(dir, name, DELETE, OPEN_EXISTING, note);
  if (!file) return;
  const std::wstring aside = untrusted_name(name, unix_now_ms().value_or(0));
  const bool moved = static_cast<bool>(win::rename_by_handle(file.get(), in_dir(dir, aside), false));
  (void)win::delete_by_handle(file.get());
  file.reset();  // our own handle keeps the name until it is closed
  if (moved && name_taken(dir, aside))  // still open elsewhere: it goes when that program closes it
    note("[helper-log] " + win::to_utf8(name) + " is held open by another program: moved aside as " +
                    win::to_utf8(aside));
}

}  // namespace

std::size_t HandleAppend::write(std::string_view bytes) {
  const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (::WriteFile(file_, bytes.data(), chunk, &written, nullptr) && written > 0) return written;
  write_error_ = ::GetLastError();
  return 0;
}

// The append handle cannot cut; a second handle on the same file can.
bool HandleAppend::truncate(std::uint64_t size) {
  const win::UniqueHandle cut(
      ::ReOpenFile(file_, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return cut && ::SetFileInformationByHandle(cut.get(), FileEndOfFileInfo, &end, sizeof end);
}

bool LogWriter::open_locked(const LogNoteSink& note) {
  const std::wstring fallback = !options_.fallback_dir.empty() ? options_.fallback_dir
                                                               : fallback_log_dir().value_or(std::wstring());
  dir_ = trusted_log_dir(note, fallback);
  if (!dir_) return false;
  keep_run_marker_locked(note);
  file_ = open_log_locked(OPEN_ALWAYS, note);
  next_name_check_ = std::chrono::steady_clock::now() + options_.name_check_interval;
  lines_since_check_ = 0;
  return static_cast<bool>(file_);
}

// Append only; other processes may read, write, rename and delete it meanwhile.
// Its owner is checked: a log that someone else made is not written to.
win::UniqueHandle LogWriter::open_log_locked(DWORD disposition, const LogNoteSink& note) const {
  return open_own_file(*dir_, options_.name, FILE_APPEND_DATA | SYNCHRONIZE, disposition, note,
                       OwnFileRules{true, options_.sddl});
}

std::wstring LogWriter::older(int generation) const { return options_.name + L"." + std::to_wstring(generation); }

// The open file is still the one named helper.log in its folder: not deleted (a
// delete only marks a file that is open), not renamed, its folder not gone.
bool LogWriter::still_named_locked() {
  if (!dir_ || deleted(file_.get())) return false;
  const win::UniqueHandle named =
      win::open_no_follow(in_dir(*dir_, options_.name), FILE_READ_ATTRIBUTES, win::SHARE_ALL, OPEN_EXISTING);
  if (!named) return false;
  const auto mine = win::file_identity(file_.get());
  const auto there = win::file_identity(named.get());
  return mine && there && *mine == *there;
}

void LogWriter::rotate_locked(const LogNoteSink& note) {
  file_.reset();
  dir_ = trusted_log_dir(note, !options_.fallback_dir.empty() ? options_.fallback_dir
                                                                : fallback_log_dir().value_or(std::wstring()));
  if (!dir_) return;
  keep_run_marker_locked(note);
  const TrustedDir& dir = *dir_;
  const std::wstring& name = options_.name;
  const std::string name_text = win::to_utf8(name);
  discard(dir, older(2), note);
  if (name_taken(dir, older(2))) {
    // Held without delete sharing: ".1" cannot move on, so it makes room for the full log.
    if (name_taken(dir, older(1))) {
      discard(dir, older(1), note);
      note("[helper-log] " + name_text + ".2 is held open by another program: " + name_text +
                      ".1 dropped");
    }
  } else {
    shift(dir, older(1), older(2), note);
  }
  shift(dir, name, older(1), note);
  // The name was given up: the log is made anew, never opened as whatever someone
  // made in the gap. Taken still, it is the full log that could not move, or a file
  // that the checks (owner included) move aside.
  file_ = open_log_locked(CREATE_NEW, note);
  if (!file_ && name_taken(dir, name)) file_ = open_log_locked(OPEN_ALWAYS, note);
  if (!file_) return;
  next_name_check_ = std::chrono::steady_clock::now() + options_.name_check_interval;
  lines_since_check_ = 0;
  // Still the full file: its name could not be given up. Cutting it keeps the log
  // bounded; what was in it is lost, and the line says so.
  const auto size = file_size(file_.get());
  if (size && *size > options_.rotate_threshold) {
    const std::string blocker = name_taken(dir, older(1)) ? name_text + ".1" : name_text;
    HandleAppend cut(file_.get());
    if (cut.truncate(0))
      note("[helper-log] rotation blocked (" + blocker + " is held open by another program): " +
                      name_text + " cut, " + std::to_string(*size) + " bytes lost");
  }
}

// The lines lost before go first, told in a line of their own; a failure is
// counted, and the handle stays open.
void LogWriter::write_locked(std::string text, std::optional<std::uint64_t> size) {
  const std::size_t lines = count_lines(text);
  const auto report = lost_.report();
  if (report) text.insert(0, format_log_line(unix_now_ms().value_or(0), *report));
  HandleAppend file(file_.get());
  if (!appender_.append(file, text, size)) {
    lost_.lost(lines, os_error(file.write_error()).text);
    return;
  }
  if (report) lost_.reported();
  lines_since_check_ += lines;
}

void LogWriter::write_notes_locked(const std::vector<std::string>& notes) {
  if (notes.empty() || !file_) return;
  const std::int64_t now = unix_now_ms().value_or(0);
  std::string text;
  for (const std::string& note : notes) text += format_log_line(now, note);
  write_locked(std::move(text), file_size(file_.get()));
}

void LogWriter::write_entries(std::string text) {
  std::lock_guard lock(mutex_);
  PendingNotes notes;
  const auto unopened = [&] {
    lost_.lost(count_lines(text), win::to_utf8(options_.name) + " could not be opened");
  };
  if (!file_ && !open_locked(notes.sink)) return unopened();
  if (std::chrono::steady_clock::now() >= next_name_check_) {
    next_name_check_ = std::chrono::steady_clock::now() + options_.name_check_interval;
    if (!still_named_locked()) {
      // Written to a file that is gone: a deleted log took them with it.
      if (deleted(file_.get()))
        lost_.lost(lines_since_check_, win::to_utf8(options_.name) + " had been deleted");
      file_.reset();
      if (!open_locked(notes.sink)) return unopened();
    }
    lines_since_check_ = 0;
  }
  auto size = file_size(file_.get());
  if (size && *size > options_.rotate_threshold) {
    rotate_locked(notes.sink);
    if (!file_) return unopened();
    size = file_size(file_.get());
  }
  if (!notes.lines.empty()) {
    write_notes_locked(notes.lines);
    size = file_size(file_.get());
  }
  write_locked(std::move(text), size);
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
  PendingNotes notes;
  if (!file_ && open_locked(notes.sink)) write_notes_locked(notes.lines);
}

// A folder made anew (deleted while the service runs, or the fallback) gets the
// marker too, so that a kill after that is still seen at the next start.
void LogWriter::keep_run_marker_locked(const LogNoteSink& note) {
  if (run_marked_ && dir_) open_own_file(*dir_, RUN_MARKER_NAME, 0, OPEN_ALWAYS, note);
}

void LogWriter::mark_run_started() {
  bool unclean = false;
  {
    std::lock_guard lock(mutex_);
    PendingNotes notes;
    if (!dir_ && !open_locked(notes.sink)) return;
    // Only a marker this service's account owns counts: users may create files here.
    if (const auto left = open_own_file(*dir_, RUN_MARKER_NAME, READ_CONTROL, OPEN_EXISTING, notes.sink))
      unclean = owner_is_trusted(win::owner_sid(left.get()).value_or(""), win::process_user_sid());
    run_marked_ = true;
    keep_run_marker_locked(notes.sink);
    write_notes_locked(notes.lines);
  }
  if (unclean) append(UNCLEAN_END_LINE);
}

void LogWriter::mark_run_ended() {
  std::lock_guard lock(mutex_);
  PendingNotes notes;
  run_marked_ = false;
  if (!dir_) return;
  if (const auto marker = open_own_file(*dir_, RUN_MARKER_NAME, DELETE, OPEN_EXISTING, notes.sink))
    (void)win::delete_by_handle(marker.get());
  write_notes_locked(notes.lines);
}

namespace {
LogWriter& process_writer() {
  static NoDestructor<LogWriter> writer;
  return *writer;
}

LogWriter& audit_writer() {
  static NoDestructor<LogWriter> writer(
      LogWriterOptions{LOG_NAME_CHECK_INTERVAL, {}, L"audit.log", AUDIT_LOG_ROTATE_THRESHOLD, AUDIT_LOG_SDDL});
  return *writer;
}
}  // namespace

void append_log_line(std::string_view message) { process_writer().append(message); }

void append_audit_line(std::string_view message) {
  audit_writer().append(message);
  process_writer().append(message);
}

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
