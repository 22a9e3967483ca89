#include "caller/refusal_collapse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumenwick {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalCollapser::Clock;

// One step on a fake clock: a refusal of `kind` (its line is "line <kind>"), or,
// with no kind, a look at what fell due; and the lines it makes.
struct Step {
  int at_s;
  const char* kind;  // null: due()
  std::vector<std::string> lines;
};

void play(RefusalCollapser& collapser, const std::vector<Step>& steps) {
  const Clock::time_point start{};
  for (const Step& s : steps) {
    const auto now = start + std::chrono::seconds(s.at_s);
    const auto lines = s.kind ? collapser.refused(s.kind, std::string("line ") + s.kind, now) : collapser.due(now);
    EXPECT_EQ(lines, s.lines) << "at " << s.at_s << " s, " << (s.kind ? s.kind : "due");
  }
}

TEST(RefusalCollapser, WritesTheFirstOfAKindThenOneCountPerInterval) {
  const std::string more = " \u2026 and ";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a lone refusal is written, and nothing follows",
       {{0, "a", {"line a"}}, {10, nullptr, {}}, {25, nullptr, {}}}},
      {"a flood: the first, then one count per interval while it lasts",
       {{0, "a", {"line a"}},
        {1, "a", {}},
        {9, "a", {}},
        {9, nullptr, {}},
        {10, nullptr, {"line a" + more + "2 more like it in the last 10 s"}},
        {12, "a", {}},
        {20, nullptr, {"line a" + more + "1 more like it in the last 10 s"}},
        {30, nullptr, {}},  // a quiet interval: the kind is forgotten
        {31, "a", {"line a"}}}},
      {"a summary that fell due goes out before the next refusal's line",
       {{0, "a", {"line a"}}, {5, "a", {}}, {11, "b", {"line a" + more + "1 more like it in the last 10 s", "line b"}}}},
      {"kinds are counted apart",
       {{0, "a", {"line a"}},
        {0, "b", {"line b"}},
        {1, "a", {}},
        {2, "a", {}},
        {3, "b", {}},
        {10, nullptr,
         {"line a" + more + "2 more like it in the last 10 s", "line b" + more + "1 more like it in the last 10 s"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalCollapser collapser;
    play(collapser, c.steps);
  }
}

TEST(RefusalCollapser, KindsBeyondTheBoundAreCountedTogether) {
  RefusalCollapser collapser(10s, 2);
  play(collapser, {{0, "a", {"line a"}},
                   {0, "b", {"line b"}},
                   {1, "c", {}},
                   {2, "d", {}},
                   {2, "a", {}},
                   {11, nullptr,
                    {"line a \u2026 and 1 more like it in the last 10 s",
                     "[caller] 2 more refusals of other kinds in the last 10 s"}},
                   {21, nullptr, {}},  // a and b forgotten: room for c
                   {22, "c", {"line c"}}});
}

TEST(RefusalCollapser, NextDueIsTheEarliestIntervalEnd) {
  RefusalCollapser collapser(10s, 1);
  const Clock::time_point start{};
  EXPECT_FALSE(collapser.next_due());
  collapser.refused("a", "line a", start + 3s);
  collapser.refused("b", "line b", start + 5s);  // over the bound: counted with the others
  EXPECT_EQ(collapser.next_due(), start + 13s);
  collapser.due(start + 13s);  // a had no more: forgotten
  EXPECT_EQ(collapser.next_due(), start + 15s);
  collapser.due(start + 15s);
  EXPECT_FALSE(collapser.next_due());
}

// On the real clock: a flood's count goes out when its interval ends, with no
// refusal after it; the thread that wrote it ends once nothing is followed, and
// a later flood is summed up again.
TEST(RefusalLog, SumsUpEachFloodAfterItsIntervalAndAgainAfterAQuietSpell) {
  std::mutex mutex;
  std::condition_variable written;
  std::vector<std::string> lines;
  RefusalLog log(
      [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
        written.notify_all();
      },
      std::chrono::milliseconds(30));
  const auto wait_for_lines = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return written.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= n; });
  };
  for (int flood = 0; flood < 2; ++flood) {
    SCOPED_TRACE(flood);
    // A quiet spell of several intervals first: the kind is forgotten, and the
    // thread that summed up the flood before has ended.
    if (flood > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t before = lines.size();
    for (int i = 0; i < 3; ++i) log.refused("stop 127.0.0.1", "[caller] stop refused");
    ASSERT_TRUE(wait_for_lines(before + 2)) << "no summary without a further refusal";
    const std::lock_guard lock(mutex);
    EXPECT_EQ(lines[before], "[caller] stop refused");
    EXPECT_NE(lines[before + 1].find("and 2 more like it"), std::string::npos) << lines[before + 1];
  }
}

TEST(RefusalKind, APeerIsItsProcessOrItsAddressWithoutThePort) {
  TcpEndpoint one;
  one.address = {127, 0, 0, 1};
  one.port = 50001;
  TcpEndpoint other_port = one;
  other_port.port = 50002;
  TcpEndpoint other_address = one;
  other_address.address = {127, 0, 0, 2};
  const Caller stranger = Caller::unknown(UnidentifiedKind::no_process, "no process of this computer owns the connection");
  CallerFacts facts;
  facts.pid = 42;
  facts.user_sid = "S-1-5-21-1-2-3-1001";
  const Caller process = Caller::identified(facts);
  facts.pid = 43;
  const Caller another_process = Caller::identified(facts);

  const std::string base = refusal_kind("start", stranger, one, "why");
  EXPECT_EQ(refusal_kind("start", stranger, other_port, "why"), base);
  EXPECT_NE(refusal_kind("start", stranger, other_address, "why"), base);
  EXPECT_NE(refusal_kind("stop", stranger, one, "why"), base);
  // An unidentified caller's reason names its connection: it does not split the kind.
  EXPECT_EQ(refusal_kind("start", stranger, one, "from 127.0.0.1:50001"), refusal_kind("start", stranger, one, "why"));
  EXPECT_EQ(refusal_kind("start", process, one, "why"), refusal_kind("start", process, other_address, "why"));
  EXPECT_NE(refusal_kind("start", process, one, "why"), refusal_kind("start", another_process, one, "why"));
  EXPECT_NE(refusal_kind("start", process, one, "why"), refusal_kind("start", process, one, "another reason"));
}

}  // namespace
}  // namespace lumenwick
