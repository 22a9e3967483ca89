#include "platform/civil_date.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

// Days after the epoch are covered through the log's timestamps (log_line_test.cpp).
TEST(CivilDate, HandlesDaysBeforeTheEpoch) {
  const CivilDate d = days_to_civil(-1);
  EXPECT_EQ(d.year, 1969);
  EXPECT_EQ(d.month, 12u);
  EXPECT_EQ(d.day, 31u);
}

}  // namespace
}  // namespace lumenwick
