#pragma once
// The rotating helper log: "helper.log", ".1", ".2" in the data directory.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper_log/data_dir_win.hpp"
#include "helper_log/line_append.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr std::uint64_t LOG_ROTATE_THRESHOLD = 1048575;  // bytes; larger files rotate

// The open log as the line appender sees it: writes at the end of an append-only
// handle, and cuts back through a second handle on the same file.
class HandleAppend final : public AppendFile {
 public:
  explicit HandleAppend(HANDLE file) : file_(file) {}
  std::size_t write(std::string_view bytes) override;
  bool truncate(std::uint64_t size) override;

 private:
  HANDLE file_;
};

// The log files are checked through their handles when they are opened and at
// every rotation step (data_dir_win.hpp), not at every line: a handle that passed
// keeps referring to the same file, whatever happens to the names later.
class LogWriter {
 public:
  // Appends one time-stamped line; every failure is swallowed.
  void append(std::string_view message);
  // Makes the data directory trusted and opens the log now, if not open yet.
  void open();

 private:
  bool open_locked(LogNotes& notes);
  void rotate_locked(LogNotes& notes);
  void write_locked(const std::string& line, std::optional<std::uint64_t> size);
  void write_notes_locked(const LogNotes& notes);

  std::mutex mutex_;
  win::UniqueHandle file_;
  LineAppender appender_;
};

// The process-wide writer; safe from any thread.
void append_log_line(std::string_view message);
// At start-up, before the first line: the data directory made trusted, the log opened.
void open_helper_log();
// "[watchdog] {message}\n" to standard error, then the same as a log line.
void watchdog_line(std::string_view message);

}  // namespace lumenwick
