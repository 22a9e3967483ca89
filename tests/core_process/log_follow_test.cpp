// Following the recent lines: the query a client may send, the page after its
// cursor, and the long poll that a new entry ends, bounded per caller.
#include "core_process/log_follow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace lumenwick {
namespace {

using namespace std::chrono_literals;

// Checks how a request target becomes a cursor and a wait, and how follow_logs answers with the
// entries after that cursor. The first test calls the parser alone, over a table of targets. The
// others start follow_logs on a thread pool while the test thread appends to the same recent_, and
// read the reply through a future. Where a test is about waking a waiting request, it first makes
// sure that the request is registered and only then appends.
TEST(LogsQuery, ReadsTheCursorAndTheWaitAndRefusesAnythingElse) {
  // The rows sit on the limits: 18446744073709551615 is the largest 64-bit cursor and is read, one
  // more is refused instead of wrapping to 0, and a wait of 60 passes where 61 does not. Empty
  // pieces between ampersands are skipped, but a name without a value is refused.
  struct Case {
    const char* target;
    // In a refused row this and the wait are fillers; the loop moves on before comparing them.
    std::uint64_t after;
    long wait;
    const char* refusal;  // null: read
  } cases[] = {
      {"/v1/logs", 0, 0, nullptr},
      {"/v1/logs?", 0, 0, nullptr},
      {"/v1/logs?after=17", 17, 0, nullptr},
      {"/v1/logs?after=17&wait=60", 17, 60, nullptr},
      {"/v1/logs?wait=0&after=18446744073709551615", 18446744073709551615ull, 0, nullptr},
      {"/v1/logs?wait=61", 0, 0, "wait must be a number of seconds from 0 to 60"},
      {"/v1/logs?after=-1", 0, 0, "after must be a decimal entry number"},
      {"/v1/logs?after=", 0, 0, "after must be a decimal entry number"},
      {"/v1/logs?after=18446744073709551616", 0, 0, "after must be a decimal entry number"},
      {"/v1/logs?after=1&after=2", 0, 0, "after is given twice"},
      {"/v1/logs?since=3", 0, 0, "unknown query parameter: since"},
      {"/v1/logs?after=1&", 1, 0, nullptr},
      {"/v1/logs?&&wait=2", 0, 2, nullptr},
      {"/v1/logs?after", 0, 0, "after must be a decimal entry number"},
      {"/v1/logs?wait=1&wait=1", 0, 0, "wait is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto read = read_logs_query(c.target);
    if (c.refusal) {
      // Must stop the test here, since std::get throws when the variant holds the other
      // alternative.
      ASSERT_TRUE(std::holds_alternative<Rejection>(read));
      EXPECT_EQ(std::get<Rejection>(read).status, 400u);
      EXPECT_EQ(std::get<Rejection>(read).text, c.refusal);
      EXPECT_EQ(std::get<Rejection>(read).code, "bad-request");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LogsQuery>(read));
    EXPECT_EQ(std::get<LogsQuery>(read).after, c.after);
    EXPECT_EQ(std::get<LogsQuery>(read).wait.count(), c.wait);
  }
}

class FollowLogsTest : public ::testing::Test {
 protected:
  // Starts the request on the pool and returns at once. Requests share one caller unless a test
  // names another, so they count against the same bound.
  std::future<HttpReply> follow(std::uint64_t after, std::chrono::seconds wait, std::string caller = "4242") {
    return boost::asio::co_spawn(pool_, follow_logs(recent_, LogsQuery{after, wait}, std::move(caller)),
                                 boost::asio::use_future);
  }
  // Until `n` requests wait; bounded, so that a fault fails instead of hanging.
  bool waiting(std::size_t n) {
    // Waits for exactly n, for at least five seconds before giving up; the count is then read
    // again, so a timeout comes back as false.
    for (int i = 0; i < 5000 && recent_.appended().waiting() != n; ++i) std::this_thread::sleep_for(1ms);
    return recent_.appended().waiting() == n;
  }
  // Uses up the future, so call it once for each reply. Its ten seconds are well short of the
  // 60-second waits in these tests: a reply that came only when such a wait ran out would fail
  // here.
  static nlohmann::json page(std::future<HttpReply>& reply) {
    EXPECT_EQ(reply.wait_for(10s), std::future_status::ready);
    const HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, std::optional<std::string_view>(JSON_CONTENT_TYPE));
    return nlohmann::json::parse(answer.body);
  }
  // The append has to come before the join, which waits for the pool's work to finish: a test that
  // stopped early may leave requests with most of a minute still to wait.
  void TearDown() override {
    recent_.append("release\n");  // any request still waiting ends
    pool_.join();
  }

  // Declared before the pool so that it is destroyed after it; the requests running there use it.
  RecentLines recent_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(FollowLogsTest, AnswersAtOnceWithEntriesAfterTheCursorOrWithoutAWait) {
  recent_.append("one\n", EntrySource::helper);
  recent_.append("two\n", EntrySource::core, 3);
  // Entries are already there, so the long wait must not be used. The cursor then moves to 2, the
  // last entry's number, and asking again from 2 finds nothing and leaves it at 2.
  auto all = follow(0, 60s);
  const auto whole = page(all);
  ASSERT_EQ(whole["entries"].size(), 2u);
  EXPECT_EQ(whole["entries"][1]["text"], "two");
  EXPECT_EQ(whole["entries"][1]["run"], 3);
  EXPECT_EQ(whole["next"], 2);
  auto none = follow(2, 0s);
  const auto empty = page(none);
  EXPECT_TRUE(empty["entries"].empty());
  EXPECT_EQ(empty["next"], 2);
}

TEST_F(FollowLogsTest, AWaitingRequestIsAnsweredByTheNextEntry) {
  recent_.append("before\n");
  auto polled = follow(1, 60s);
  // Without this the entry could arrive before the request looks, and the reply would not show
  // that a waiting request is woken.
  ASSERT_TRUE(waiting(1));
  recent_.append("new\n", EntrySource::core, 1);
  const auto after = page(polled);
  ASSERT_EQ(after["entries"].size(), 1u);
  EXPECT_EQ(after["entries"][0]["seq"], 2);
  EXPECT_EQ(after["entries"][0]["text"], "new");
  EXPECT_EQ(after["next"], 2);
}

TEST_F(FollowLogsTest, AWaitWithoutEntriesEndsWithAnEmptyPage) {
  auto polled = follow(0, 1s);
  const auto after = page(polled);
  EXPECT_TRUE(after["entries"].empty());
  // The cursor comes back unchanged, so the client can ask again from the same place and miss
  // nothing.
  EXPECT_EQ(after["next"], 0);
}

TEST_F(FollowLogsTest, WaitsPastTheCallersBoundAre503WithRetryAfter) {
  std::vector<std::future<HttpReply>> admitted;
  for (std::size_t i = 0; i < LOG_WAITS_PER_CALLER; ++i) admitted.push_back(follow(0, 60s));
  // Every place must be taken before the extra request starts, or it could slip in and one of the
  // others be refused instead.
  ASSERT_TRUE(waiting(LOG_WAITS_PER_CALLER));
  auto refused = follow(0, 60s);
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  const HttpReply busy = refused.get();
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.code, "too-many-waiting");
  EXPECT_EQ(busy.retry_after, LOG_WAIT_RETRY_SECONDS);
  auto other = follow(0, 60s, "5151");  // another caller still gets its turn
  // The bound plus one counts the second caller's request and shows that the refused one is not
  // left waiting.
  ASSERT_TRUE(waiting(LOG_WAITS_PER_CALLER + 1));
  // One entry releases them all, and as each has cursor 0, each page holds that same entry.
  recent_.append("line\n");
  for (auto& reply : admitted) EXPECT_EQ(page(reply)["entries"].size(), 1u);
  EXPECT_EQ(page(other)["entries"].size(), 1u);
}

}  // namespace
}  // namespace lumenwick
