// The core control worker: one job at a time, in order, a bounded queue, and
// awaiting callers that hold no thread of the server.
#include <gtest/gtest.h>

#include <utility>  // before Asio's awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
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

TEST(SerialWorker, RunsJobsOneAtATimeInOrderOnItsOwnThread) {
  std::mutex mutex;
  std::vector<int> order;
  int running = 0, most_at_once = 0;
  std::vector<std::thread::id> threads;
  {
    SerialWorker worker(17);
    for (int i = 0; i < 16; ++i)
      ASSERT_TRUE(worker.try_post([&, i](bool run) {
        ASSERT_TRUE(run);
        {
          std::lock_guard lock(mutex);
          most_at_once = std::max(most_at_once, ++running);
          threads.push_back(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        --running;
        order.push_back(i);
      }));
    std::promise<void> all_ran;
    ASSERT_TRUE(worker.try_post([&](bool) { all_ran.set_value(); }));
    ASSERT_EQ(all_ran.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(most_at_once, 1);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
  for (const auto id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

TEST(SerialWorker, RefusesBeyondItsBoundAndAnswersTheWaitingOnesWhenClosed) {
  Gate gate;
  SerialWorker worker(3);
  std::vector<std::string> outcomes;
  std::mutex mutex;
  const auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    outcomes.push_back(std::move(what));
  };
  ASSERT_TRUE(worker.try_post([&](bool) {
    gate.wait();
    record("first ran");
  }));
  ASSERT_TRUE(gate.wait_for_waiter());  // the first job holds the worker; three may wait
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(worker.try_post([&, i](bool run) { record((run ? "ran " : "dropped ") + std::to_string(i)); }));
  EXPECT_FALSE(worker.try_post([&](bool) { record("overflow"); }));
  worker.close();
  EXPECT_FALSE(worker.try_post([&](bool) { record("after close"); }));
  gate.open();
  std::this_thread::sleep_for(50ms);  // anything wrongly run after the close would show by now
  std::lock_guard lock(mutex);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"dropped 0", "dropped 1", "dropped 2", "first ran"}));
}

// The server's only thread keeps serving while requests wait for the worker.
TEST(OnWorker, AwaitingHoldsNoThreadAndRepliesComeInTurn) {
  boost::asio::io_context io(1);
  SerialWorker worker(4);
  Gate gate;
  std::vector<HttpReply> replies(6);
  std::vector<bool> done(6, false);
  for (int i = 0; i < 6; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          replies[i] = co_await on_worker(worker, [&, i] {
            if (i == 0) gate.wait();
            return text_reply(200, "job " + std::to_string(i));
          });
          done[i] = true;
        },
        boost::asio::detached);
  // While job 0 blocks the worker, a timer on the same single thread still fires.
  bool ticked = false;
  boost::asio::steady_timer tick(io, 20ms);
  tick.async_wait([&](boost::system::error_code) {
    ticked = true;
    EXPECT_TRUE(gate.wait_for_waiter());
    EXPECT_EQ(std::count(done.begin(), done.end(), true), 1);  // only the one beyond the bound
    gate.open();
  });
  io.run_for(10s);
  EXPECT_TRUE(ticked);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(done[i]);
    EXPECT_EQ(replies[i].status, 200u);
    EXPECT_EQ(replies[i].body, "job " + std::to_string(i));
  }
  EXPECT_EQ(replies[5].status, 503u);
  EXPECT_EQ(replies[5].body, CORE_CONTROL_BUSY_TEXT);
}

TEST(OnWorker, AClosedWorkerAnswersTheWaitingRequestsAtOnce) {
  boost::asio::io_context io(1);
  SerialWorker worker(8);
  Gate gate;
  std::vector<HttpReply> replies(3);
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          replies[i] = co_await on_worker(worker, [&] {
            gate.wait();
            return text_reply(200, "ran");
          });
        },
        boost::asio::detached);
  boost::asio::steady_timer stop(io, 20ms);
  stop.async_wait([&](boost::system::error_code) {
    EXPECT_TRUE(gate.wait_for_waiter());
    worker.close();
    gate.open();
  });
  io.run_for(10s);
  EXPECT_EQ(replies[0].body, "ran");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(replies[i].status, 503u);
    EXPECT_EQ(replies[i].body, CORE_CONTROL_STOPPING_TEXT);
  }
}

}  // namespace
}  // namespace lumenwick
