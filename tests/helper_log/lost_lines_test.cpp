/*
 * Drives a counter of unwritten log lines through scripted steps and compares its report text
 * after each one. A step either adds a loss or marks the report as written, so its result depends
 * on the steps before it. A separate helper that counts the lines of a text is checked on the
 * empty text and on texts ending in a line feed.
 */
#include "helper_log/lost_lines.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

TEST(LostLines, CountsUntilReportedWithTheLatestReason) {
  struct Step {
    std::size_t lost;  // 0 with `report_written`: the report reached the log
    const char* why;
    bool report_written;
    // Expected after this step; nullopt means there is nothing to report.
    std::optional<std::string> report;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing lost, nothing said", {{0, "", false, std::nullopt}}},
      {"one line", {{1, "Disk full. (os error 112)", false, "[helper-log] 1 line could not be written: Disk full. (os error 112)"}}},
      {"counts add up, the latest reason is told",
       {{17000, "Disk full. (os error 112)", false, "[helper-log] 17000 lines could not be written: Disk full. (os error 112)"},
        {458, "Access denied. (os error 5)", false,
         "[helper-log] 17458 lines could not be written: Access denied. (os error 5)"}}},
      {"a written report starts the count again",
       {{3, "Disk full. (os error 112)", false, "[helper-log] 3 lines could not be written: Disk full. (os error 112)"},
        {0, "", true, std::nullopt},
        {2, "helper.log was deleted", false, "[helper-log] 2 lines could not be written: helper.log was deleted"}}},
      {"losing no line keeps the reason", {{2, "first", false, "[helper-log] 2 lines could not be written: first"},
                                           {0, "second", false, "[helper-log] 2 lines could not be written: first"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LostLines lost;
    for (const Step& s : c.steps) {
      if (s.report_written)
        lost.reported();
      else
        lost.lost(s.lost, s.why);
      // Asking for the report must not clear the count: after 17000 is reported here, 458 more
      // must give 17458.
      EXPECT_EQ(lost.report(), s.report);
    }
  }
}

TEST(LostLines, ATextCountsItsLineFeeds) {
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\nb\nc\n"), 3u);
}

}  // namespace
}  // namespace lumenwick
