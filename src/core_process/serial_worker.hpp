#pragma once
// One thread of its own that runs jobs one at a time, in order, from a bounded
// queue: core control (hashing, creation, stop) never runs on, nor waits on, a
// thread that serves requests.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/http.hpp"

namespace lumenwick {

inline constexpr std::size_t CORE_CONTROL_QUEUE_CAPACITY = 64;

class SerialWorker {
 public:
  // Runs the job, or, with false, tells it that it will never run (the worker closed).
  using Job = std::function<void(bool run)>;
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  explicit SerialWorker(std::size_t capacity, const StartThread& start_thread = plain_thread);
  // Closes, then waits for the job in progress.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // False, without calling the job, when `capacity` jobs are waiting already or the worker is closed.
  bool try_post(Job job);
  // Refuses further jobs and tells every waiting one that it will not run; the
  // job in progress finishes.
  void close();

  static std::thread plain_thread(std::function<void()> body) { return std::thread(std::move(body)); }

 private:
  void run();

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> waiting_;
  bool closed_ = false;
  std::thread thread_;
};

inline constexpr std::string_view CORE_CONTROL_BUSY_TEXT =
    "too many start and stop requests are waiting; try again later";
inline constexpr std::string_view CORE_CONTROL_STOPPING_TEXT = "the service is stopping; the request was not carried out";

// The refusal when `work` did not run: 503 with one of the texts above.
HttpReply core_control_refusal(bool stopping);

// Runs `work` (returning an HttpReply) on `worker` and resumes the awaiting
// coroutine on its own executor with the reply, holding no thread meanwhile.
template <typename Work>
boost::asio::awaitable<HttpReply> on_worker(SerialWorker& worker, Work work) {
  auto initiate = [&worker](auto handler, Work work) {
    using Handler = decltype(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    const auto complete = [shared, guard = boost::asio::make_work_guard(executor)](HttpReply reply) {
      boost::asio::post(guard.get_executor(),
                        [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
    };
    const bool queued = worker.try_post([complete, work = std::move(work)](bool run) mutable {
      complete(run ? work() : core_control_refusal(true));
    });
    if (!queued) complete(core_control_refusal(false));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(HttpReply)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace lumenwick
