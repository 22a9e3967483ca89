#include "caller/refusal_collapse.hpp"

#include "caller/tcp_owner.hpp"

namespace lumenwick {

std::string refusal_kind(std::string_view action, const Caller& caller, const TcpEndpoint& remote,
                         std::string_view refusal) {
  std::string kind(action);
  kind += '\n';
  if (const CallerFacts* facts = caller.facts()) {
    kind += "pid " + std::to_string(facts->pid) + " " + facts->user_sid + '\n';
    kind += refusal;
  } else {
    // A flood comes on many connections of one address, and the reason names each
    // connection's port: the address alone is the kind.
    TcpEndpoint address = remote;
    address.port = 0;
    kind += "unidentified " + endpoint_text(address);
  }
  return kind;
}

RefusalCollapser::RefusalCollapser(Clock::duration interval, std::size_t kinds_followed)
    : interval_(interval), kinds_followed_(kinds_followed) {}

std::vector<std::string> RefusalCollapser::refused(const std::string& kind, const std::string& line,
                                                   Clock::time_point now) {
  std::vector<std::string> lines = due(now);
  if (const auto it = followed_.find(kind); it != followed_.end()) {
    ++it->second.more;
  } else if (followed_.size() < kinds_followed_) {
    followed_.emplace(kind, Followed{line, now + interval_, 0});
    lines.push_back(line);
  } else {
    if (!others_) others_ = Followed{{}, now + interval_, 0};
    ++others_->more;
  }
  return lines;
}

std::string RefusalCollapser::summary(const Followed& followed) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  const std::string last = " in the last " + std::to_string(seconds) + " s";
  if (followed.line.empty())
    return "[caller] " + std::to_string(followed.more) + " more refusals of other kinds" + last;
  return followed.line + " \u2026 and " + std::to_string(followed.more) + " more like it" + last;
}

std::vector<std::string> RefusalCollapser::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = followed_.begin(); it != followed_.end();) {
    Followed& f = it->second;
    if (now < f.interval_end) {
      ++it;
    } else if (f.more == 0) {
      it = followed_.erase(it);
    } else {
      lines.push_back(summary(f));
      f.more = 0;
      f.interval_end = now + interval_;
      ++it;
    }
  }
  if (others_ && now >= others_->interval_end) {
    lines.push_back(summary(*others_));
    others_.reset();
  }
  return lines;
}

std::optional<RefusalCollapser::Clock::time_point> RefusalCollapser::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [kind, f] : followed_)
    if (!next || f.interval_end < *next) next = f.interval_end;
  if (others_ && (!next || others_->interval_end < *next)) next = others_->interval_end;
  return next;
}

RefusalLog::RefusalLog(std::function<void(const std::string&)> write, RefusalCollapser::Clock::duration interval)
    : write_(std::move(write)), collapser_(interval) {}

RefusalLog::~RefusalLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RefusalLog::write_all(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) write_(line);
}

void RefusalLog::refused(const std::string& kind, const std::string& line) {
  std::vector<std::string> lines;
  std::thread ended;  // one that found nothing more due and has returned
  {
    std::lock_guard lock(mutex_);
    lines = collapser_.refused(kind, line, RefusalCollapser::Clock::now());
    if (!running_ && collapser_.next_due()) {
      ended = std::move(thread_);
      try {
        thread_ = std::thread([this] { run(); });
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the next refusal tries again, and its summaries are not lost.
      }
    }
  }
  if (ended.joinable()) ended.join();
  wake_.notify_all();
  write_all(lines);
}

void RefusalLog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto next = collapser_.next_due();
    if (!next) break;
    wake_.wait_until(lock, *next);
    if (stopping_) break;
    const std::vector<std::string> lines = collapser_.due(RefusalCollapser::Clock::now());
    lock.unlock();
    write_all(lines);
    lock.lock();
  }
  running_ = false;
}

}  // namespace lumenwick
