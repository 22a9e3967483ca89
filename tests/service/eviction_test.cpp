// Which connection makes room at the cap, over in-memory summaries.
#include "service/eviction.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumenwick {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto BUSY = Clock::time_point::max();  // a handler runs for it

TEST(Eviction, ThoseNotIdentifiedGoFirstFurthestBehindThenTheIdentified) {
  const Clock::time_point t0{};
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  using S = ConnectionSummary;
  constexpr auto identified = PeerStanding::identified;
  constexpr auto unidentified = PeerStanding::unidentified;
  constexpr auto unknown = PeerStanding::unknown;
  struct Case {
    const char* name;
    std::vector<S> connections;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"furthest behind among strangers", {{unidentified, at(5)}, {unidentified, at(2)}, {unknown, at(3)}}, 1},
      {"not yet known counts as a stranger", {{unknown, at(9)}, {identified, at(1)}}, 0},
      {"a stranger goes before an identified caller far behind it",
       {{identified, at(1)}, {unidentified, at(50)}, {identified, at(2)}},
       1},
      {"a busy stranger cannot go: the identified caller furthest behind does",
       {{identified, at(3)}, {unidentified, BUSY}, {identified, at(1)}},
       2},
      {"refused and evicted strangers are already going",
       {{unidentified, at(1), true, false}, {unidentified, at(2), false, true}, {identified, at(9)}},
       2},
      {"among identified callers, the furthest behind", {{identified, at(4)}, {identified, at(3)}}, 1},
      {"every one busy or going: none", {{identified, BUSY}, {unknown, BUSY}, {unidentified, at(1), false, true}},
       std::nullopt},
      {"ties go to the first listed", {{unidentified, at(2)}, {unknown, at(2)}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_eviction(c.connections), c.expected);
  }
}

}  // namespace
}  // namespace lumenwick
