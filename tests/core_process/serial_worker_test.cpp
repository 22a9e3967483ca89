// The core control worker: one job at a time, in order, on a thread of its own,
// a bounded queue, and awaiting callers that hold no thread of the server.
#include <gtest/gtest.h>

#include <utility>  // before Asio's awaitable.hpp (Boost 1.74)

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_process/serial_worker.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it; every wait is bounded.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiter() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Spawns `count` awaiters of `worker.run(job(i))` on `io`, in order; replies[i] gets each reply.
// The job is named before it is awaited: GCC 12 destroys a temporary of a co_await
// expression twice (ASan showed it for a job that owned memory).
void spawn_awaiters(boost::asio::io_context& io, SerialWorker& worker, int count,
                    const std::function<HttpReply(int)>& job, std::vector<HttpReply>& replies,
                    std::atomic<int>& answered) {
  replies.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          std::function<HttpReply()> one = [&job, i] { return job(i); };
          replies[static_cast<std::size_t>(i)] = co_await worker.run(std::move(one));
          ++answered;
        },
        boost::asio::detached);
}

TEST(SerialWorker, RunsJobsOneAtATimeInOrderOnItsOwnThread) {
  boost::asio::io_context io(1);
  SerialWorker worker(16);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  int running = 0, most_at_once = 0;
  const std::function<HttpReply(int)> job = [&](int i) {
    {
      std::lock_guard lock(mutex);
      most_at_once = std::max(most_at_once, ++running);
      threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    --running;
    order.push_back(i);
    return text_reply(200, std::to_string(i));
  };
  std::vector<HttpReply> replies;
  std::atomic<int> answered{0};
  spawn_awaiters(io, worker, 17, job, replies, answered);
  io.run_for(10s);
  ASSERT_EQ(answered, 17);
  EXPECT_EQ(most_at_once, 1);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].body, std::to_string(i));
  for (const auto id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

// The server's only thread keeps serving while requests wait for the worker.
TEST(SerialWorker, AwaitingHoldsNoThreadAndRefusesBeyondTheBound) {
  boost::asio::io_context io(1);
  SerialWorker worker(3);
  Gate gate;
  const std::function<HttpReply(int)> job = [&](int i) {
    if (i == 0) gate.wait();
    return text_reply(200, "job " + std::to_string(i));
  };
  std::vector<HttpReply> replies;
  std::atomic<int> answered{0};
  spawn_awaiters(io, worker, 6, job, replies, answered);
  // While job 0 blocks the worker, a timer on the same single thread still fires.
  bool ticked = false;
  boost::asio::steady_timer tick(io, 20ms);
  tick.async_wait([&](boost::system::error_code) {
    ticked = true;
    EXPECT_TRUE(gate.wait_for_waiter());
    EXPECT_EQ(answered, 2);  // the two beyond one in progress and three waiting
    gate.open();
  });
  io.run_for(10s);
  EXPECT_TRUE(ticked);
  ASSERT_EQ(answered, 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(replies[static_cast<std::size_t>(i)].body, "job " + std::to_string(i));
  for (int i = 4; i < 6; ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)].status, 503u);
    EXPECT_EQ(replies[static_cast<std::size_t>(i)].body, CORE_CONTROL_BUSY_TEXT);
  }
}

TEST(SerialWorker, AClosedWorkerAnswersTheWaitingRequestsWithoutRunningThem) {
  boost::asio::io_context io(1);
  SerialWorker worker(8);
  Gate gate;
  std::atomic<int> ran{0};
  const std::function<HttpReply(int)> job = [&](int) {
    gate.wait();
    ++ran;
    return text_reply(200, "ran");
  };
  std::vector<HttpReply> replies;
  std::atomic<int> answered{0};
  spawn_awaiters(io, worker, 3, job, replies, answered);
  boost::asio::steady_timer stop(io, 20ms);
  HttpReply after_close;
  stop.async_wait([&](boost::system::error_code) {
    EXPECT_TRUE(gate.wait_for_waiter());
    worker.close();
    gate.open();
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { after_close = co_await worker.run([] { return text_reply(200, ""); }); },
        boost::asio::detached);
  });
  io.run_for(10s);
  ASSERT_EQ(answered, 3);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(replies[0].body, "ran");
  for (const auto& reply : {replies[1], replies[2], after_close}) {
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, CORE_CONTROL_STOPPING_TEXT);
  }
}

// A job that cannot go on yet waits between its tries off the worker and out of its
// queue: while many such jobs pause, another job runs before any of them tries again.
TEST(SerialWorker, ARetryingJobWaitsOffTheWorkerAndLetsOthersRun) {
  boost::asio::io_context io(1);
  SerialWorker worker(8);
  constexpr int RETRIERS = 8;
  std::atomic<int> tries{0}, last_tries{0}, answered{0};
  std::vector<HttpReply> replies(RETRIERS);
  for (int i = 0; i < RETRIERS; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          RetryingJob job = [&](bool last_try) -> std::optional<HttpReply> {
            ++tries;
            if (!last_try) return std::nullopt;
            ++last_tries;
            return text_reply(200, "gave up");
          };
          RetryPauses pauses = {200ms, 200ms};
          replies[static_cast<std::size_t>(i)] = co_await worker.run_retrying(std::move(job), std::move(pauses));
          ++answered;
        },
        boost::asio::detached);
  // Started after the retriers' first tries, it is answered long before their pauses end.
  HttpReply other;
  boost::asio::steady_timer later(io, 50ms);
  later.async_wait([&](boost::system::error_code) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          std::function<HttpReply()> job = [&] {
            EXPECT_EQ(tries, RETRIERS);  // each retrier tried once and is pausing, holding nothing
            return text_reply(200, "other");
          };
          other = co_await worker.run(std::move(job));
        },
        boost::asio::detached);
  });
  io.run_for(10s);
  EXPECT_EQ(other.body, "other");
  ASSERT_EQ(answered, RETRIERS);
  EXPECT_EQ(last_tries, RETRIERS);
  EXPECT_EQ(tries, 3 * RETRIERS);
  for (const auto& reply : replies) EXPECT_EQ(reply.body, "gave up");
}

// Replies land on whichever thread of a multi-threaded run time is free.
TEST(SerialWorker, ManyAwaitersOnManyThreadsAreAllAnswered) {
  boost::asio::io_context io(4);
  SerialWorker worker(64);
  std::vector<HttpReply> replies;
  std::atomic<int> answered{0};
  const std::function<HttpReply(int)> job = [](int i) { return text_reply(200, std::string(100, 'x') + std::to_string(i)); };
  spawn_awaiters(io, worker, 65, job, replies, answered);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(10s); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(answered, 65);
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].body, std::string(100, 'x') + std::to_string(i));
}

}  // namespace
}  // namespace lumenwick
