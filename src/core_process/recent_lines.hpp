#pragma once
// The last output lines in memory, served by the logs route.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "route/change_waiters.hpp"
#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::size_t RECENT_LINES_CAPACITY = 100;
// Requests that may wait for a new entry: per caller and in all.
inline constexpr std::size_t LOG_WAITS_PER_CALLER = 4;
inline constexpr std::size_t LOG_WAITS_TOTAL = 32;

enum class EntrySource { core, helper };

struct RecentEntry {
  std::uint64_t seq = 0;  // one more than the entry before it; the first is 1
  std::chrono::system_clock::time_point time;
  EntrySource source = EntrySource::core;
  std::uint64_t run = 0;  // the core's run it belongs to; 0 for none
  std::string text;       // as appended, with its line feed
};

// The entries after a cursor, for a client that follows the buffer.
struct RecentPage {
  std::vector<RecentEntry> entries;  // oldest first
  std::uint64_t next = 0;            // the cursor to ask with next: the last seq given, or the one asked with
  std::uint64_t missed = 0;          // entries after the cursor that had already fallen out of the buffer
};

class RecentLines {
 public:
  RecentLines();

  // `entry` ends with a line feed; the oldest entry goes when the buffer is full.
  void append(std::string entry, EntrySource source = EntrySource::core, std::uint64_t run = 0);
  // Copies of all entries' texts, oldest first.
  std::vector<std::string> snapshot() const;
  // The entries joined with one line feed between consecutive ones.
  std::string joined() const;
  // The entries whose seq is above `after`. A cursor beyond the last entry (from
  // before a restart of the service) counts as 0: the client sees the buffer whole.
  RecentPage after(std::uint64_t after) const;
  // The seq of the newest entry; 0 while there is none.
  std::uint64_t last_seq() const;
  // Notified after every append: what a request that follows the buffer waits on.
  ChangeWaiters& appended() { return appended_; }

 private:
  const RecentEntry& at(std::size_t i) const { return entries_[(oldest_ + i) % entries_.size()]; }

  mutable std::mutex mutex_;
  std::vector<RecentEntry> entries_;  // a ring once full; `oldest_` is its start
  std::size_t oldest_ = 0;
  std::uint64_t last_seq_ = 0;
  ChangeWaiters appended_{LOG_WAITS_PER_CALLER, LOG_WAITS_TOTAL};
};

inline constexpr std::string_view LOGS_CONTENT_TYPE = "text/plain";

// The logs route's reply: 200, Content-Type exactly "text/plain", the joined entries.
HttpReply logs_reply(const RecentLines& recent);

// The process-wide buffer, created on first use and kept for the life of the process.
RecentLines& recent_lines();

}  // namespace lumenwick
