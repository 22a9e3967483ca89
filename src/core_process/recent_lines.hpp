#pragma once
// The last output lines in memory, served by the logs route.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::size_t RECENT_LINES_CAPACITY = 100;

class RecentLines {
 public:
  RecentLines();

  // `entry` ends with a line feed; the oldest entry goes when the buffer is full.
  void append(std::string entry);
  // Copies of all entries, oldest first.
  std::vector<std::string> snapshot() const;
  // The entries joined with one line feed between consecutive ones.
  std::string joined() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // a ring once full; `oldest_` is its start
  std::size_t oldest_ = 0;
};

inline constexpr std::string_view LOGS_CONTENT_TYPE = "text/plain";

// The logs route's reply: 200, Content-Type exactly "text/plain", the joined entries.
HttpReply logs_reply(const RecentLines& recent);

// The process-wide buffer, created on first use and kept for the life of the process.
RecentLines& recent_lines();

}  // namespace lumenwick
