/*
 * Checks the text produced for fixed second counts, from the epoch to the last second of 2099, and
 * then only the length and separators of the current date, because its value changes from run to
 * run.
 */
#include "service/http_date.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1797742800, "Sun, 20 Dec 2026 05:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_date(c.seconds), c.text) << c.seconds;
}

TEST(HttpDate, CurrentDateHasTheFixedShape) {
  const std::string now(current_http_date());
  ASSERT_EQ(now.size(), 29u) << now;
  EXPECT_EQ(now.substr(3, 2), ", ");
  EXPECT_EQ(now.substr(25), " GMT");
}

}  // namespace
}  // namespace lumenwick
