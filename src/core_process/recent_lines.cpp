/*
 * Keeps the newest 100 entries in a vector that first fills up and is then overwritten in place,
 * with readers and writers taking turns on one mutex.
 */
#include "core_process/recent_lines.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {

RecentLines::RecentLines() { entries_.reserve(RECENT_LINES_CAPACITY); }

void RecentLines::append(std::string entry) {
  std::lock_guard lock(mutex_);
  if (entries_.size() < RECENT_LINES_CAPACITY) {
    entries_.push_back(std::move(entry));
    return;
  }
  entries_[oldest_] = std::move(entry);
  // With `oldest_` at 99, the slot at 99 is overwritten and the start wraps to 0.
  oldest_ = (oldest_ + 1) % RECENT_LINES_CAPACITY;
}

std::vector<std::string> RecentLines::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> copy;
  copy.reserve(entries_.size());
  // `oldest_` stays 0 until the buffer is full, so the current size works as the modulus in both
  // states.
  for (std::size_t i = 0; i < entries_.size(); ++i) copy.push_back(entries_[(oldest_ + i) % entries_.size()]);
  return copy;
}

std::string RecentLines::joined() const {
  std::lock_guard lock(mutex_);
  std::size_t size = 0;
  for (const auto& entry : entries_) size += entry.size() + 1;
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Entries that already end in a line feed come out with a blank line between them.
    if (i != 0) body += '\n';
    body += entries_[(oldest_ + i) % entries_.size()];
  }
  return body;
}

HttpReply logs_reply(const RecentLines& recent) {
  return HttpReply{200, LOGS_CONTENT_TYPE, recent.joined()};
}

RecentLines& recent_lines() {
  // Never destroyed: stderr reader threads may still append during exit.
  static NoDestructor<RecentLines> buffer;
  return *buffer;
}

}  // namespace lumenwick
