#pragma once
// The rotating logs of the data directory: "helper.log", ".1", ".2", and the
// audit of the actions done, "audit.log", ".1", ".2".
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_log/data_dir_win.hpp"
#include "helper_log/line_append.hpp"
#include "helper_log/lost_lines.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr std::uint64_t LOG_ROTATE_THRESHOLD = 1048575;  // bytes; larger files rotate
// The audit has lines for starts, stops and take-backs only: this holds thousands.
inline constexpr std::uint64_t AUDIT_LOG_ROTATE_THRESHOLD = 262143;
// The audit's descriptor: SYSTEM and Administrators only (users read helper.log).
inline constexpr wchar_t AUDIT_LOG_SDDL[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// How often the writer looks whether its file is still "helper.log" (deleted, renamed,
// its folder gone); every rotation looks too.
inline constexpr std::chrono::milliseconds LOG_NAME_CHECK_INTERVAL{1000};
// The file that is there while the service runs and is removed when it stops or the
// machine shuts down: found at start, the run before ended some other way.
inline constexpr wchar_t RUN_MARKER_NAME[] = L"helper.running";
inline constexpr std::string_view UNCLEAN_END_LINE = "[helper] the previous run did not stop cleanly";

// The open log as the line appender sees it: writes at the end of an append-only
// handle, and cuts back through a second handle on the same file.
class HandleAppend final : public AppendFile {
 public:
  explicit HandleAppend(HANDLE file) : file_(file) {}
  std::size_t write(std::string_view bytes) override;
  bool truncate(std::uint64_t size) override;
  // The system's code for the last write that failed.
  DWORD write_error() const { return write_error_; }

 private:
  HANDLE file_;
  DWORD write_error_ = ERROR_SUCCESS;
};

struct LogWriterOptions {
  std::chrono::milliseconds name_check_interval = LOG_NAME_CHECK_INTERVAL;
  // Where the log goes when the data directory cannot be made trusted; empty: the
  // SYSTEM-only default (fallback_log_dir).
  std::wstring fallback_dir;
  std::wstring name = L"helper.log";  // its older files are name + ".1" and ".2"
  std::uint64_t rotate_threshold = LOG_ROTATE_THRESHOLD;
  // A file this writer makes gets this descriptor; null: the folder's, inherited.
  const wchar_t* sddl = nullptr;
};

// The log files are checked through their handles when they are opened and at
// every rotation step (data_dir_win.hpp), not at every line: a handle that passed
// keeps referring to the same file, whatever happens to the names later. Whether
// that file is still the one named "helper.log" is looked at about once a second.
class LogWriter {
 public:
  LogWriter() = default;
  explicit LogWriter(LogWriterOptions options) : options_(std::move(options)) {}

  // Appends one time-stamped line; every failure is swallowed.
  void append(std::string_view message);
  // Appends the messages as lines with one timestamp, in one write.
  void append_batch(const std::vector<std::string>& messages);
  // Makes the data directory trusted and opens the log now, if not open yet.
  void open();
  // At start: logs UNCLEAN_END_LINE when the previous run left its marker, then
  // puts this run's marker in place. At a clean end: removes it.
  void mark_run_started();
  void mark_run_ended();

 private:
  void write_entries(std::string text);
  bool open_locked(const LogNoteSink& note);
  bool still_named_locked();
  void keep_run_marker_locked(const LogNoteSink& note);
  void rotate_locked(const LogNoteSink& note);
  win::UniqueHandle open_log_locked(DWORD disposition, const LogNoteSink& note) const;
  std::wstring older(int generation) const;
  void write_locked(std::string text, std::optional<std::uint64_t> size);
  void write_notes_locked(const std::vector<std::string>& notes);

  LogWriterOptions options_;
  std::mutex mutex_;
  win::UniqueHandle file_;
  std::optional<TrustedDir> dir_;  // the folder file_ was opened in
  std::chrono::steady_clock::time_point next_name_check_{};
  bool run_marked_ = false;  // between mark_run_started and mark_run_ended
  LineAppender appender_;
  LostLines lost_;
  std::size_t lines_since_check_ = 0;  // written since the name was last found right
};

// The process-wide writer; safe from any thread.
void append_log_line(std::string_view message);
// An action done for a caller (a start, stop or take-back): into audit.log, which
// refusals never reach, and into helper.log like any line.
void append_audit_line(std::string_view message);
// Several lines in one write (the output mirror's batches).
void append_log_lines(const std::vector<std::string>& messages);
// At start-up, before the first line: the data directory made trusted, the log opened.
void open_helper_log();
// At start-up after open_helper_log, and at a clean stop or shutdown: LogWriter's run marker.
void mark_run_started();
void mark_run_ended();
// "[watchdog] {message}\n" to standard error, then the same as a log line.
void watchdog_line(std::string_view message);

}  // namespace lumenwick
