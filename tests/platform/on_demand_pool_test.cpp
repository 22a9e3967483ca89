#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/on_demand_pool.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;

// Bounded wait for a condition another thread makes true.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(OnDemandPool, HoldsNoThreadUntilWorkComesAndNoneOnceItHasLingered) {
  OnDemandPool pool(4, start_plain_thread, 0ms);
  EXPECT_EQ(pool.live_threads(), 0u);
  std::promise<void> ran;
  boost::asio::post(pool.get_executor(), [&] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
}

TEST(OnDemandPool, RunsTasksAtOnceUpToItsMostThreads) {
  // Three tasks that each wait for the others: they finish only if all three run at once.
  OnDemandPool pool(3);
  std::latch together(3);
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(pool.get_executor(), [&] {
      together.arrive_and_wait();
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_EQ(pool.live_threads(), 3u);
}

TEST(OnDemandPool, OneThreadRunsTasksOneAtATimeInOrder) {
  OnDemandPool pool(1);
  std::vector<int> order;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::promise<void> last;
  for (int i = 0; i < 50; ++i) {
    boost::asio::post(pool.get_executor(), [&, i] {
      if (++running > 1) overlapped = true;
      order.push_back(i);
      --running;
      if (i == 49) last.set_value();
    });
  }
  last.get_future().get();
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_LE(pool.live_threads(), 1u);
}

TEST(OnDemandPool, AFailedThreadStartFailsThePostAndThePoolRecovers) {
  std::atomic<bool> fail = true;
  OnDemandPool pool(2, [&](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  bool lost_ran = false;
  EXPECT_THROW(boost::asio::post(pool.get_executor(), [&] { lost_ran = true; }), std::system_error);
  EXPECT_EQ(pool.live_threads(), 0u);
  fail = false;
  std::promise<void> ran;
  boost::asio::post(pool.get_executor(), [&] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_FALSE(lost_ran);
}

TEST(OnDemandPool, EndingDropsWaitingTasksAndWaitsForTheRunningOne) {
  std::atomic<bool> waiting_ran = false;
  std::atomic<bool> running_finished = false;
  std::promise<void> started;
  std::promise<void> dropped;
  auto was_dropped = dropped.get_future().share();
  {
    OnDemandPool pool(1);
    boost::asio::post(pool.get_executor(), [&, was_dropped] {
      started.set_value();
      was_dropped.wait();  // the destructor has begun
      running_finished = true;
    });
    // Only this task holds the token: it is freed when the task is dropped.
    std::shared_ptr<void> token(nullptr, [&](void*) { dropped.set_value(); });
    boost::asio::post(pool.get_executor(), [&, token = std::move(token)] { waiting_ran = true; });
    started.get_future().get();
  }  // returns only once the running task has ended
  EXPECT_TRUE(running_finished);
  EXPECT_FALSE(waiting_ran);
}

TEST(OnDemandPool, IsAnIoExecutorForCoroutines) {
  // The service hands it around as any_io_executor and co_spawns onto it.
  OnDemandPool pool(1);
  boost::asio::any_io_executor executor = pool.get_executor();
  boost::asio::io_context io;
  auto on_pool = [&]() -> boost::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  auto outer = [&]() -> boost::asio::awaitable<std::thread::id> {
    co_return co_await boost::asio::co_spawn(executor, on_pool(), boost::asio::use_awaitable);
  };
  auto id = boost::asio::co_spawn(io, outer(), boost::asio::use_future);
  io.run();
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace lumenwick
