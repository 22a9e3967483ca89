#pragma once
// Refusal lines, collapsed: a flood of refused requests must not fill the log and
// push out the lines of the actions that were done. The first refusal of a kind
// (its action, its peer, its reason) is written; the others within an interval
// are counted, and one line per interval says how many there were.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "caller/caller_facts.hpp"
#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::chrono::seconds REFUSAL_INTERVAL{10};
// Kinds followed at once; refusals of further kinds are counted together.
inline constexpr std::size_t REFUSAL_KINDS_FOLLOWED = 256;

// What makes two refusals alike: the action and the peer; for an identified
// process also the reason, for an unidentified caller its remote address
// without the port (its reason names the connection).
std::string refusal_kind(std::string_view action, const Caller& caller, const TcpEndpoint& remote,
                         std::string_view refusal);

// The pure part, on a clock that the caller passes in.
class RefusalCollapser {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalCollapser(Clock::duration interval = REFUSAL_INTERVAL,
                            std::size_t kinds_followed = REFUSAL_KINDS_FOLLOWED);

  // The lines to write now: the summaries that fell due, then `line` when it is
  // the first of its kind in this interval.
  std::vector<std::string> refused(const std::string& kind, const std::string& line, Clock::time_point now);
  // The summaries due at `now`: "{first line} … and N more like it in the last 10 s"
  // for each kind refused again within its interval. A kind that then has a quiet
  // interval is forgotten, and its next refusal is written whole.
  std::vector<std::string> due(Clock::time_point now);
  // When the next summary falls due; absent when nothing is counted or followed.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Followed {
    std::string line;  // the first of the kind; empty for the kinds counted together
    Clock::time_point interval_end;
    std::size_t more = 0;
  };
  std::string summary(const Followed& followed) const;

  Clock::duration interval_;
  std::size_t kinds_followed_;
  std::map<std::string, Followed> followed_;
  std::optional<Followed> others_;  // the kinds beyond kinds_followed_
};

// The collapser on the real clock, writing through `write`: the summaries of an
// interval go out when it ends, from a thread of its own, even when no refusal
// follows. The thread lives only while a summary is due, so refusals cost no
// thread once they have stopped. Safe from any thread; `write` is never called
// under its lock.
class RefusalLog {
 public:
  explicit RefusalLog(std::function<void(const std::string&)> write,
                      RefusalCollapser::Clock::duration interval = REFUSAL_INTERVAL);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void refused(const std::string& kind, const std::string& line);

 private:
  void run();
  void write_all(const std::vector<std::string>& lines) const;

  std::function<void(const std::string&)> write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  RefusalCollapser collapser_;
  bool stopping_ = false;
  bool running_ = false;  // thread_ waits for a summary that is due
  std::thread thread_;
};

}  // namespace lumenwick
