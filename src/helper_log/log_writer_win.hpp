#pragma once
// The rotating helper log: "helper.log", ".1", ".2" in the data directory.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr std::uint64_t LOG_ROTATE_THRESHOLD = 1048575;  // bytes; larger files rotate

// "%ProgramData%\Lumenwick", created with its parents; absent when the variable is
// missing, empty or not valid Unicode. A failure to create is ignored.
std::optional<std::wstring> ensure_data_dir();
// The same path without creating anything.
std::optional<std::wstring> data_dir();

class LogWriter {
 public:
  // Appends one time-stamped line; every failure is swallowed.
  void append(std::string_view message);

 private:
  bool open_locked();
  void rotate_locked();

  std::mutex mutex_;
  win::UniqueHandle file_;
};

// The process-wide writer; safe from any thread.
void append_log_line(std::string_view message);
// "[watchdog] {message}\n" to standard error, then the same as a log line.
void watchdog_line(std::string_view message);

}  // namespace lumenwick
