#include "core_process/recent_lines.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {

RecentLines::RecentLines() { entries_.reserve(RECENT_LINES_CAPACITY); }

void RecentLines::append(std::string entry, EntrySource source, std::uint64_t run) {
  RecentEntry added{0, std::chrono::system_clock::now(), source, run, std::move(entry)};
  {
    std::lock_guard lock(mutex_);
    added.seq = ++last_seq_;
    if (entries_.size() < RECENT_LINES_CAPACITY) {
      entries_.push_back(std::move(added));
    } else {
      entries_[oldest_] = std::move(added);
      oldest_ = (oldest_ + 1) % RECENT_LINES_CAPACITY;
    }
  }
  appended_.notify();
}

std::vector<std::string> RecentLines::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> copy;
  copy.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) copy.push_back(at(i).text);
  return copy;
}

std::string RecentLines::joined() const {
  std::lock_guard lock(mutex_);
  std::size_t size = 0;
  for (const auto& entry : entries_) size += entry.text.size() + 1;
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) body += '\n';
    body += at(i).text;
  }
  return body;
}

RecentPage RecentLines::after(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  if (after > last_seq_) after = 0;
  RecentPage page;
  page.next = after;
  if (entries_.empty()) return page;
  const std::uint64_t oldest = at(0).seq;
  if (after + 1 < oldest) page.missed = oldest - after - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const RecentEntry& entry = at(i);
    if (entry.seq <= after) continue;
    page.entries.push_back(entry);
    page.next = entry.seq;
  }
  return page;
}

std::uint64_t RecentLines::last_seq() const {
  std::lock_guard lock(mutex_);
  return last_seq_;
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
