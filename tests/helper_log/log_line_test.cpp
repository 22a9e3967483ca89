#include "helper_log/log_line.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

constexpr std::int64_t DAY_MS = 86400000;

TEST(Timestamp, FormatsUtcWithTruncatedMilliseconds) {
  struct Case {
    std::int64_t unix_ms;
    const char* expected;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1767323045678, "2026-01-02T03:04:05.678Z"},
      {1767323045678 + 999, "2026-01-02T03:04:06.677Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},             // leap day of a 400-year
      {951782400000 + DAY_MS, "2000-03-01T00:00:00.000Z"},
      {1709164800000, "2024-02-29T00:00:00.000Z"},            // ordinary leap day
      {1709164800000 + DAY_MS - 1, "2024-02-29T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},            // 2100 has no 29 February
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.unix_ms), c.expected) << c.unix_ms;
}

TEST(Timestamp, DaysToCivilHandlesDaysBeforeTheEpoch) {
  const CivilDate d = days_to_civil(-1);
  EXPECT_EQ(d.year, 1969);
  EXPECT_EQ(d.month, 12u);
  EXPECT_EQ(d.day, 31u);
}

TEST(LogLine, IsTimestampTabMessageLineFeed) {
  EXPECT_EQ(format_log_line(1767323045678, "[scm] x"), "2026-01-02T03:04:05.678Z\t[scm] x\n");
  // A trailing line feed in the message leaves an empty physical line after it.
  EXPECT_EQ(format_log_line(0, "a\n"), "1970-01-01T00:00:00.000Z\ta\n\n");
}

TEST(DataDir, AppendsTheFolderWithOneSeparator) {
  EXPECT_EQ(data_dir_from(L"C:\\ProgramData"), L"C:\\ProgramData\\Lumenwick");
  EXPECT_EQ(data_dir_from(L"C:\\ProgramData\\"), L"C:\\ProgramData\\Lumenwick");
  EXPECT_EQ(data_dir_from(L"D:/data/"), L"D:/data/Lumenwick");
  EXPECT_FALSE(data_dir_from(L"").has_value());
}

TEST(DataDir, UntrustedNameIsATimestampAFileNameCanHold) {
  EXPECT_EQ(untrusted_name(L"Lumenwick", 1767323045678), L"Lumenwick.untrusted-2026-01-02T030405.678Z");
  EXPECT_EQ(untrusted_name(L"helper.log.1", 0), L"helper.log.1.untrusted-1970-01-01T000000.000Z");
}

}  // namespace
}  // namespace lumenwick
