#include "core_process/serial_worker.hpp"
#include "route/problem.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumenwick {

HttpReply core_control_refusal(bool stopping) {
  if (stopping) return unavailable_reply(problem_code::SERVICE_STOPPING, std::string(CORE_CONTROL_STOPPING_TEXT),
                                           CORE_CONTROL_STOPPING_RETRY_SECONDS);
  return unavailable_reply(problem_code::QUEUE_FULL, std::string(CORE_CONTROL_BUSY_TEXT), CORE_CONTROL_BUSY_RETRY_SECONDS);
}

// A free coroutine with its arguments by value, run on the worker's thread.
boost::asio::awaitable<HttpReply> run_in_turn(SerialWorker* self, std::function<HttpReply()> job) {
  HttpReply reply;
  try {
    // `close` may have been called while the job waited, so the flag is read again here.
    reply = self->closed_ ? core_control_refusal(true) : job();
  } catch (...) {
    --self->taken_;
    throw;
  }
  --self->taken_;
  co_return reply;
}

boost::asio::awaitable<HttpReply> SerialWorker::run(std::function<HttpReply()> job) {
  if (!take_turn()) co_return core_control_refusal(closed_);
  co_return co_await boost::asio::co_spawn(thread_.get_executor(), run_in_turn(this, std::move(job)),
                                           boost::asio::use_awaitable);
}

boost::asio::awaitable<HttpReply> SerialWorker::run_retrying(RetryingJob job, RetryPauses pauses) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (std::size_t tries = 0;; ++tries) {
    const bool last_try = tries == pauses.size();
    std::optional<HttpReply> answer;
    bool ran = false;
    std::function<HttpReply()> turn = [&] {
      ran = true;
      answer = job(last_try);
      return HttpReply{};
    };
    HttpReply refusal = co_await run(std::move(turn));
    if (!ran) co_return refusal;
    if (answer) co_return std::move(*answer);
    if (last_try) co_return refusal_reply(500, problem_code::INTERNAL_ERROR, "the request gave no answer");  // a job that breaks its promise
    pause.expires_after(pauses[tries]);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

bool SerialWorker::take_turn() {
  if (closed_) return false;
  std::size_t taken = taken_.load();
  // A failed exchange reloads `taken`, so the bound is tested against the new count.
  do {
    if (taken > capacity_) return false;  // one in progress and `capacity_` waiting
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return true;
}

}  // namespace lumenwick
