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

TEST(LogLine, IsTimestampTabMessageLineFeed) {
  EXPECT_EQ(format_log_line(1767323045678, "[scm] x"), "2026-01-02T03:04:05.678Z\t[scm] x\n");
  // A line feed in the message is escaped: one entry stays one physical line.
  EXPECT_EQ(format_log_line(0, "a\n"), "1970-01-01T00:00:00.000Z\ta\\x0a\n");
}

// Whoever wrote the message (a marker's text, a path, the core), it cannot start a
// line of its own or move a terminal's cursor; what is not a control stays.
TEST(LogLine, EscapesControlsInvisibleFormattingAndInvalidUtf8) {
  struct Case {
    std::string message;
    const char* logged;
  } cases[] = {
      {"tab\tstays", "tab\tstays"},
      {"127.0.0.1:7891\n2026-01-01T00:00:00.000Z\t[scm] forged line",
       "127.0.0.1:7891\\x0a2026-01-01T00:00:00.000Z\t[scm] forged line"},
      {"a\rb", "a\\x0db"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f", "\\x01\\x1f"},
      // C1 controls by their code point; other two-byte characters as they are.
      {"\xC2\x9b csi \xC2\x80\xC2\x9f", "\\x9b csi \\x80\\x9f"},
      {"\xC2\xA0 nbsp \xC3\xA9 \xE2\x82\xAC", "\xC2\xA0 nbsp \xC3\xA9 \xE2\x82\xAC"},
      // Bytes that are not UTF-8 by their value: a cut sequence, a stray continuation, an
      // overlong form, a surrogate, past U+10FFFF; what follows them is read afresh.
      {"ends in \xC2", "ends in \\xc2"},
      {"\x80 \xff \xC3(", "\\x80 \\xff \\xc3("},
      {"\xC0\xAF \xE0\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xED\xA0\x80 \xF4\x90\x80\x80", "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},  // four-byte forms stay
      // Separators and bidirectional controls, which reorder or break a line unseen.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
      {"evil\xE2\x80\xAE" "exe.gpj", "evil\\u202eexe.gpj"},
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\u202a\\u2066\\u2069"},
      // Their neighbours are ordinary text.
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // A backslash is the writer's own: "\x41" typed stays "\x41".
      {"C:\\Program Files\\x41", "C:\\Program Files\\x41"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.message), c.logged) << c.message;
    EXPECT_EQ(format_log_line(0, c.message), std::string("1970-01-01T00:00:00.000Z\t") + c.logged + "\n");
  }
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
