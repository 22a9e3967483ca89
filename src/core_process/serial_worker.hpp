#pragma once
// One thread of its own that runs jobs one at a time, in order, behind a bounded
// queue: core control (hashing, creation, stop) never runs on, nor waits on, a
// thread that serves requests. The thread exists only while there are jobs.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/on_demand_pool.hpp"
#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::size_t CORE_CONTROL_QUEUE_CAPACITY = 64;

inline constexpr std::string_view CORE_CONTROL_BUSY_TEXT =
    "too many start and stop requests are waiting; try again later";
inline constexpr std::string_view CORE_CONTROL_STOPPING_TEXT = "the service is stopping; the request was not carried out";

// Retry-After of those refusals: the queue moves on within about a second (a
// start's checks take at most about 1.5 s); a stopping service is back in a few
// seconds when it is restarted or upgraded, or when its recovery (5 s) follows
// a failure.
inline constexpr unsigned CORE_CONTROL_BUSY_RETRY_SECONDS = 1;
inline constexpr unsigned CORE_CONTROL_STOPPING_RETRY_SECONDS = 5;

// The refusal when a job did not run: 503 with one of the texts above.
HttpReply core_control_refusal(bool stopping);

// The pauses between the tries of a job that cannot go on yet. It waits them out off
// the worker's thread and out of its queue, so that other jobs run meanwhile.
using RetryPauses = std::vector<std::chrono::milliseconds>;
// One try of such a job: its reply, or nothing for "not yet"; `last_try` asks for an answer.
using RetryingJob = std::function<std::optional<HttpReply>(bool last_try)>;

class SerialWorker {
 public:
  // `capacity` jobs may wait behind the one in progress. With more than one thread,
  // that many jobs run at once, each started in its turn.
  explicit SerialWorker(std::size_t capacity, std::size_t threads = 1, ThreadStart start_thread = start_plain_thread)
      : capacity_(capacity), thread_(threads, std::move(start_thread)) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Every job still waiting, and every later one, is answered with the stopping
  // refusal instead of running; the job in progress finishes.
  void close() { closed_ = true; }

  // Runs `job` in its turn and resumes the awaiting coroutine on its own executor
  // with the reply, holding no thread meanwhile.
  boost::asio::awaitable<HttpReply> run(std::function<HttpReply()> job);
  // Runs `job` in its turn until it answers, its tries `pauses` apart, each try taking
  // a new turn; the last try must answer. A refused turn answers with the refusal.
  boost::asio::awaitable<HttpReply> run_retrying(RetryingJob job, RetryPauses pauses);

 private:
  bool take_turn();
  friend boost::asio::awaitable<HttpReply> run_in_turn(SerialWorker* self, std::function<HttpReply()> job);

  std::size_t capacity_;
  std::atomic<std::size_t> taken_{0};  // waiting and in progress
  std::atomic<bool> closed_{false};
  OnDemandPool thread_;
};

}  // namespace lumenwick
