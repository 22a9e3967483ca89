// The minimum body rate on a fake clock: every case is a body's arrivals,
// in milliseconds since it began to be waited for, and when it is then due.
#include "service/body_pace.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace lumenwick {
namespace {

using Clock = BodyPace::Clock;
using std::chrono::milliseconds;

TEST(BodyPace, JudgesTheRateOverTheLastWindowNotSinceTheFirstByte) {
  const BodyRate rate{1024, milliseconds(2000), milliseconds(1000)};
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> arrivals;  // (ms, bytes)
    int due_ms;
  } cases[] = {
      {"nothing comes: the grace and one window", {}, 3000},
      {"much within the grace buys no more than the grace's window", {{100, 1 << 20}}, 3000},
      {"a megabyte and then a stall lasts one window past it", {{2500, 1 << 20}}, 4500},
      {"a window's worth fills what can be in hand", {{2500, 1024}, {4400, 1024}}, 6400},
      {"half a window's worth buys half a window", {{2000, 512}}, 4000},
      {"what is in hand is at most a window from now", {{1000, 512}}, 3000},
      {"half buys half, in hand at most a window", {{2500, 512}, {2900, 512}}, 4900},
      {"a part of a byte's worth: nothing", {{2500, 0}}, 3000},
      {"bytes after the due time do not save it", {{3000, 1024}, {3500, 1024}}, 3000},
      // 600 B each second is above 512 B/s: each buys more time than passes.
      {"steady above the rate in small pieces", {{1000, 600}, {2000, 600}, {3000, 600}, {4000, 600}, {5000, 600}}, 7000},
      // 500 B each second is just below it: each buys 976.5625 ms, so less is in hand each second.
      {"steady just below the rate falls behind",
       {{1000, 500}, {2000, 500}, {3000, 500}, {4000, 500}, {5000, 500}, {6000, 500}},
       7882},
      // 100 B a second buys 195.3125 ms each: due at 3390 ms, the bytes at 4000 come too late.
      {"a trickle runs out", {{1000, 100}, {2000, 100}, {3000, 100}, {4000, 100}, {5000, 100}}, 3390},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPace pace;
    EXPECT_EQ(pace.due(), Clock::time_point::max()) << "no body waited for";
    pace.begin(t0, rate);
    for (const auto& [at, bytes] : c.arrivals) pace.received(bytes, t0 + milliseconds(at), rate);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(pace.due() - t0).count(), c.due_ms);
    pace.end();
    EXPECT_EQ(pace.due(), Clock::time_point::max());
    pace.received(1024, t0, rate);
    EXPECT_EQ(pace.due(), Clock::time_point::max()) << "bytes with no body waited for";
  }
}

}  // namespace
}  // namespace lumenwick
