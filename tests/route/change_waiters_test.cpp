// Long polls: a waiting request is woken by a change, also one that came just
// before it began to wait, ends at its time-out otherwise, and is refused past
// its caller's bound or the bound of all.
#include "route/change_waiters.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace lumenwick {
namespace {

using namespace std::chrono_literals;
using Waited = ChangeWaiters::Waited;

class ChangeWaitersTest : public ::testing::Test {
 protected:
  std::future<Waited> wait(std::string caller, std::uint64_t seen, std::chrono::milliseconds timeout) {
    return boost::asio::co_spawn(pool_, waiters_.wait(std::move(caller), seen, timeout), boost::asio::use_future);
  }
  // Until `n` requests are waiting; bounded, so a fault fails instead of hanging.
  bool waiting(std::size_t n) {
    for (int i = 0; i < 5000 && waiters_.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
    return waiters_.waiting() == n;
  }
  void TearDown() override { pool_.join(); }

  boost::asio::thread_pool pool_{2};
  ChangeWaiters waiters_{2, 3};
};

TEST_F(ChangeWaitersTest, AChangeBeforeTheWaitAnswersAtOnce) {
  const std::uint64_t seen = waiters_.version();
  waiters_.notify();
  EXPECT_EQ(wait("alice", seen, 60s).get(), Waited::changed);
  EXPECT_EQ(waiters_.waiting(), 0u);
}

TEST_F(ChangeWaitersTest, WithoutAChangeTheWaitEndsAtItsTimeOut) {
  EXPECT_EQ(wait("alice", waiters_.version(), 20ms).get(), Waited::timed_out);
  EXPECT_EQ(waiters_.waiting(), 0u);
}

TEST_F(ChangeWaitersTest, BoundsPerCallerAndInAllThenOneChangeWakesEveryone) {
  const std::uint64_t seen = waiters_.version();
  std::vector<std::future<Waited>> admitted;
  admitted.push_back(wait("alice", seen, 60s));
  admitted.push_back(wait("alice", seen, 60s));
  ASSERT_TRUE(waiting(2));
  EXPECT_EQ(wait("alice", seen, 60s).get(), Waited::refused);  // alice's third
  admitted.push_back(wait("bob", seen, 60s));
  ASSERT_TRUE(waiting(3));
  EXPECT_EQ(wait("carol", seen, 60s).get(), Waited::refused);  // the fourth of all
  waiters_.notify();
  for (auto& w : admitted) EXPECT_EQ(w.get(), Waited::changed);
  EXPECT_EQ(waiters_.waiting(), 0u);
  EXPECT_EQ(wait("carol", seen + 1, 20ms).get(), Waited::timed_out);  // room again
}

// Notifications from other threads while waits begin and end: none is lost.
TEST_F(ChangeWaitersTest, NoWakeUpIsLostToARace) {
  ChangeWaiters many{1000, 1000};
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t seen = many.version();
    auto waited = boost::asio::co_spawn(pool_, many.wait("c" + std::to_string(round % 7), seen, 60s),
                                        boost::asio::use_future);
    many.notify();
    ASSERT_EQ(waited.get(), Waited::changed) << round;
  }
}

}  // namespace
}  // namespace lumenwick
