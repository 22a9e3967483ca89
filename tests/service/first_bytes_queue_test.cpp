#include "service/first_bytes_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lumenwick {
namespace {

using Clock = FirstBytesQueue::Clock;
using std::chrono::seconds;

// The indexes of the nodes due by `now`, in the order the queue gives them up.
std::vector<int> pop_all_due(FirstBytesQueue& queue, std::array<FirstBytesQueue::Node, 5>& nodes, Clock::time_point now) {
  std::vector<int> order;
  while (auto* node = queue.pop_due(now)) {
    EXPECT_FALSE(node->queued);
    order.push_back(static_cast<int>(node - nodes.data()));
  }
  return order;
}

TEST(FirstBytesQueue, GivesUpOnlyDueNodesInTheOrderOfTheirDueTimes) {
  const Clock::time_point t0{};
  FirstBytesQueue queue;
  std::array<FirstBytesQueue::Node, 5> nodes;
  // Mostly in order, with one due sooner than those before it (a refused
  // connection's shorter timeout) and one tie.
  queue.push(nodes[0], t0 + seconds(30));
  queue.push(nodes[1], t0 + seconds(31));
  queue.push(nodes[2], t0 + seconds(1));
  queue.push(nodes[3], t0 + seconds(31));
  queue.push(nodes[4], t0 + seconds(40));
  EXPECT_EQ(queue.next_due(), t0 + seconds(1));

  EXPECT_EQ(pop_all_due(queue, nodes, t0), std::vector<int>{});
  EXPECT_EQ(pop_all_due(queue, nodes, t0 + seconds(31)), (std::vector<int>{2, 0, 1, 3}));
  EXPECT_EQ(queue.next_due(), t0 + seconds(40));
  EXPECT_EQ(pop_all_due(queue, nodes, t0 + seconds(100)), std::vector<int>{4});
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.next_due(), Clock::time_point::max());
}

TEST(FirstBytesQueue, ARemovedNodeIsNeverGivenUpAndTheRestStayLinked) {
  const Clock::time_point t0{};
  for (int gone = 0; gone < 5; ++gone) {  // the front, the back and every place between
    FirstBytesQueue queue;
    std::array<FirstBytesQueue::Node, 5> nodes;
    for (int i = 0; i < 5; ++i) queue.push(nodes[i], t0 + seconds(i));
    EXPECT_TRUE(queue.remove(nodes[gone]));
    EXPECT_FALSE(queue.remove(nodes[gone])) << "a node taken out twice";
    std::vector<int> expected;
    for (int i = 0; i < 5; ++i)
      if (i != gone) expected.push_back(i);
    EXPECT_EQ(pop_all_due(queue, nodes, t0 + seconds(10)), expected) << "removed " << gone;
    // Queued again after it left, it is queued as new.
    queue.push(nodes[gone], t0);
    EXPECT_EQ(pop_all_due(queue, nodes, t0), std::vector<int>{gone});
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace lumenwick
