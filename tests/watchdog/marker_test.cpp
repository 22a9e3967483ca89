/*
 * Tests the functions that turn an owner marker's text into a decision on its age. read_raw_marker
 * gives the members as optional values or refuses the whole text, parse_set_at turns the time text
 * among them into milliseconds since 1970, and set_at_is_fresh compares that number with a given
 * now. The first two are driven by tables of cases, and FULL with its parsed twin FULL_MARKER is
 * the base for many reader rows.
 */
#include "watchdog/marker.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumenwick::watchdog {
namespace {

// An expected nullopt means that the text is refused, while RawMarker{} means that it is accepted
// with all members absent. The two must not be confused.
struct ReaderCase {
  std::string name;
  std::string text;
  std::optional<RawMarker> expected;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReadRawMarker : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReadRawMarker, ReadsByTheRules) { EXPECT_EQ(read_raw_marker(GetParam().text), GetParam().expected); }

const std::string FULL =
    R"({"schema_version":2,"host":"127.0.0.1","port":7890,"proxy_server":"127.0.0.1:7890",)"
    R"("set_at":"2024-05-01T10:00:00.000Z","pid":4242})";
// Must stay in step with FULL. The field order here is also the order of the elements when a
// marker is written as an array.
const RawMarker FULL_MARKER{2, "127.0.0.1", 7890, "127.0.0.1:7890", "2024-05-01T10:00:00.000Z", 4242};

RawMarker with_pid(std::optional<std::int64_t> pid) {
  RawMarker m = FULL_MARKER;
  m.pid = pid;
  return m;
}
RawMarker only_port(std::int64_t port) {
  RawMarker m;
  m.port = port;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRawMarker,
    testing::Values(
        ReaderCase{"full object", FULL, FULL_MARKER},
        ReaderCase{"surrounding white space", " \t\r\n" + FULL + "\n\r\t ", FULL_MARKER},
        ReaderCase{"members in any order",
                   R"({"pid":4242,"set_at":"2024-05-01T10:00:00.000Z","proxy_server":"127.0.0.1:7890",)"
                   R"("port":7890,"host":"127.0.0.1","schema_version":2})",
                   FULL_MARKER},
        ReaderCase{"six-element array",
                   R"([2,"127.0.0.1",7890,"127.0.0.1:7890","2024-05-01T10:00:00.000Z",4242])", FULL_MARKER},
        ReaderCase{"array with nulls", R"([null,null,null,null,null,null])", RawMarker{}},
        ReaderCase{"array of five", R"([2,"127.0.0.1",7890,"127.0.0.1:7890","2024-05-01T10:00:00.000Z"])",
                   std::nullopt},
        ReaderCase{"array of seven", R"([2,"h",1,"p","s",1,null])", std::nullopt},
        ReaderCase{"array element of wrong type", R"(["2","h",1,"p","s",1])", std::nullopt},
        ReaderCase{"array element that is an array", R"([2,"h",[1],"p","s",1])", std::nullopt},
        ReaderCase{"empty object", "{}", RawMarker{}},
        ReaderCase{"null member is absent", R"({"pid":null})", RawMarker{}},
        ReaderCase{"missing pid", R"({"schema_version":2,"host":"127.0.0.1","port":7890,)"
                                  R"("proxy_server":"127.0.0.1:7890","set_at":"2024-05-01T10:00:00.000Z"})",
                   with_pid(std::nullopt)},
        ReaderCase{"negative pid", R"({"schema_version":2,"host":"127.0.0.1","port":7890,)"
                                   R"("proxy_server":"127.0.0.1:7890","set_at":"2024-05-01T10:00:00.000Z",)"
                                   R"("pid":-7})",
                   with_pid(-7)},
        ReaderCase{"unknown members of every type skipped",
                   R"({"x":{"host":[1,{"a":2.5}],"pid":"s"},"y":[true,null],"z":1e300,"w":-0.5,"v":"t",)"
                   R"("u":false,"port":8})",
                   only_port(8)},
        ReaderCase{"unknown member twice is fine", R"({"x":1,"x":2,"port":8})", only_port(8)},
        ReaderCase{"escaped member name", R"({"p\u006frt":8})", only_port(8)},
        ReaderCase{"known member twice", R"({"port":8,"port":8})", std::nullopt},
        ReaderCase{"known member twice, once null", R"({"pid":null,"pid":1})", std::nullopt},
        ReaderCase{"INT64_MAX", R"({"port":9223372036854775807})", only_port(9223372036854775807)},
        ReaderCase{"INT64_MIN", R"({"port":-9223372036854775808})",
                   only_port(std::numeric_limits<std::int64_t>::min())},
        ReaderCase{"above INT64_MAX", R"({"port":9223372036854775808})", std::nullopt},
        ReaderCase{"above UINT64_MAX", R"({"port":18446744073709551616})", std::nullopt},
        ReaderCase{"below INT64_MIN", R"({"port":-9223372036854775809})", std::nullopt},
        ReaderCase{"float 2.0", R"({"schema_version":2.0})", std::nullopt},
        ReaderCase{"exponent", R"({"schema_version":2e0})", std::nullopt},
        ReaderCase{"integer member as text", R"({"port":"8"})", std::nullopt},
        ReaderCase{"integer member as bool", R"({"pid":true})", std::nullopt},
        ReaderCase{"text member as number", R"({"host":1})", std::nullopt},
        ReaderCase{"text member as object", R"({"host":{}})", std::nullopt},
        ReaderCase{"text member as array", R"({"set_at":[]})", std::nullopt},
        ReaderCase{"trailing garbage", FULL + "x", std::nullopt},
        ReaderCase{"second document", FULL + "{}", std::nullopt},
        ReaderCase{"trailing NUL", FULL + std::string(1, '\0'), std::nullopt},
        ReaderCase{"NUL then garbage", FULL + std::string(1, '\0') + "junk", std::nullopt},
        // The JSON reader refuses numbers beyond the double range even where they would be skipped.
        ReaderCase{"overflowing float in an unknown member", R"({"z":1e400,"port":8})", std::nullopt},
        ReaderCase{"trailing form feed", FULL + "\f", std::nullopt},
        ReaderCase{"trailing NO-BREAK SPACE", FULL + "\u00a0", std::nullopt},
        ReaderCase{"byte order mark", "\xEF\xBB\xBF" + FULL, std::nullopt},
        ReaderCase{"byte order mark after white space", " \xEF\xBB\xBF" + FULL, std::nullopt},
        ReaderCase{"invalid UTF-8 in a skipped member", R"({"x":")" "\xC0\x80" R"("})", std::nullopt},
        ReaderCase{"encoded surrogate", R"({"host":")" "\xED\xA0\x80" R"("})", std::nullopt},
        ReaderCase{"scalar document", "2", std::nullopt},
        ReaderCase{"string document", R"("host")", std::nullopt},
        ReaderCase{"empty text", "", std::nullopt},
        ReaderCase{"truncated", FULL.substr(0, 40), std::nullopt},
        ReaderCase{"comment", R"({/*c*/"port":8})", std::nullopt}));

TEST(ReadRawMarker, DeepNestingInASkippedMemberIsFine) {
  // A reader that called itself once per bracket would need 100000 nested calls here and could run
  // out of stack. The port after the nested value shows that reading goes on correctly behind it.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"port":8})";
  EXPECT_EQ(read_raw_marker(deep), only_port(8));
}

constexpr UnixMillis128 ms(std::int64_t v) { return v; }

// Numbers may carry one plus sign and leading zeros. The day may be 1 to 31 whatever the month, so
// 2024-02-31 gives the value of 2 March. Hours, minutes and seconds go up to 4294967295 and simply
// add up: 25:61:61 is 93721 s after midnight. Of the fraction three characters count, padded with
// zeros on the right: .5 is 500 ms, and .+5 becomes +50, which gives 50 ms. A capital Z must end
// the text; offsets such as +00:00 are refused.
struct StampCase {
  const char* text;
  std::optional<UnixMillis128> expected;
};

class ParseSetAt : public testing::TestWithParam<StampCase> {};

TEST_P(ParseSetAt, GivesMillisecondsSince1970) {
  const auto got = parse_set_at(GetParam().text);
  // Must be an ASSERT: it ends the test on a mismatch, so expected is known to hold a value below.
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().text;
  if (got) {
    // The comparison uses the full width; only the message narrows the value to 64 bits, which is
    // enough for the rows of this table.
    EXPECT_TRUE(*got == *GetParam().expected) << GetParam().text << " gave " << static_cast<std::int64_t>(*got);
  }
}

// 2024-03-02T00:00:00Z = 1709337600 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSetAt,
    testing::Values(
        StampCase{"1970-01-01T00:00:00Z", ms(0)}, StampCase{"1970-01-01T00:00:00.000Z", ms(0)},
        StampCase{"2024-03-02T00:00:00Z", ms(1709337600000)},
        StampCase{"2024-02-31T00:00:00Z", ms(1709337600000)},  // runs on into March
        StampCase{"2023-02-29T00:00:00Z", ms(1677628800000)},  // = 2023-03-01
        StampCase{"2024-01-01T00:00:00.5Z", ms(1704067200500)},
        StampCase{"2024-01-01T00:00:00.123456Z", ms(1704067200123)},
        StampCase{"2024-01-01T00:00:00.12xZ", std::nullopt},
        StampCase{"2024-01-01T00:00:00.123xyzZ", ms(1704067200123)},  // past the third: unchecked
        StampCase{"2024-01-01T00:00:00.Z", ms(1704067200000)},
        StampCase{"2024-01-01T00:00:00.+5Z", ms(1704067200050)},
        StampCase{"2024-01-01T00:00:00.1\u00e9Z", std::nullopt},
        StampCase{"2024-01-01T00:00:00.1.2Z", std::nullopt},
        StampCase{"+2024-+01-+01T+00:+00:+00Z", ms(1704067200000)},
        StampCase{"0002024-001-001T000:000:000Z", ms(1704067200000)},
        StampCase{"2024-01-01T25:61:61Z", ms(1704067200000 + (25 * 3600 + 61 * 60 + 61) * 1000LL)},
        StampCase{"2024-01-01T4294967295:0:0Z", ms(1704067200000 + 4294967295LL * 3600000)},
        StampCase{"2024-01-01T4294967296:0:0Z", std::nullopt},
        StampCase{"1969-12-31T23:59:59Z", ms(-1000)},
        StampCase{"0-03-01T00:00:00Z", ms(-62162035200000)},
        StampCase{"2024-00-01T00:00:00Z", std::nullopt}, StampCase{"2024-13-01T00:00:00Z", std::nullopt},
        StampCase{"2024-01-00T00:00:00Z", std::nullopt}, StampCase{"2024-01-32T00:00:00Z", std::nullopt},
        StampCase{"2024-01-01T00:00:00", std::nullopt}, StampCase{"2024-01-01T00:00:00z", std::nullopt},
        StampCase{"2024-01-01T00:00:00+00:00", std::nullopt},
        StampCase{"2024-01-01T00:00:00Z ", std::nullopt}, StampCase{"2024-01-01 00:00:00Z", std::nullopt},
        StampCase{"2024-01-01t00:00:00Z", std::nullopt}, StampCase{"2024-01-01T00:00Z", std::nullopt},
        StampCase{"2024-01-01T00:00:00:00Z", std::nullopt}, StampCase{"2024-01T00:00:00Z", std::nullopt},
        StampCase{"2024-01-01-01T00:00:00Z", std::nullopt}, StampCase{"-2024-01-01T00:00:00Z", std::nullopt},
        StampCase{"2024-01-01T00:00:00TZ", std::nullopt}, StampCase{"2024-01-01T-1:00:00Z", std::nullopt},
        StampCase{"2024-01-01T 0:00:00Z", std::nullopt}, StampCase{"2024-+-01-01T00:00:00Z", std::nullopt},
        StampCase{"2024-01-01T++0:00:00Z", std::nullopt}, StampCase{"Z", std::nullopt},
        StampCase{"", std::nullopt}, StampCase{"9223372036854775808-01-01T00:00:00Z", std::nullopt},
        StampCase{"2024-01-01T00:00:00.\u0661Z", std::nullopt}));

TEST(ParseSetAt, TheWholeSigned64BitYearRangeNeeds128Bits) {
  const auto latest = parse_set_at("9223372036854775807-12-31T4294967295:4294967295:4294967295.999Z");
  ASSERT_TRUE(latest.has_value());
  // A year near 9.2e18 times about 3.2e10 ms per year is roughly 2.9e29, far beyond the 64-bit
  // limit of about 9.2e18.
  EXPECT_TRUE(*latest > static_cast<UnixMillis128>(std::numeric_limits<std::int64_t>::max()));
  // Negative years are refused, so year 0 is the lower end. Its 1 January lies 5184000000 ms, or
  // 60 days, before the 0-03-01 row of the table, as year 0 counts as a leap year.
  const auto earliest = parse_set_at("0-01-01T00:00:00Z");
  ASSERT_TRUE(earliest.has_value());
  EXPECT_TRUE(*earliest == static_cast<UnixMillis128>(-62167219200000));
}

TEST(SetAtIsFresh, AllowsSevenDaysAndAnyFuture) {
  const std::int64_t now = 1704067200000;
  EXPECT_TRUE(set_at_is_fresh(now, now));
  // The limit itself still counts as fresh; one millisecond more does not.
  EXPECT_TRUE(set_at_is_fresh(now - MARKER_MAX_AGE_MS, now));
  EXPECT_FALSE(set_at_is_fresh(now - MARKER_MAX_AGE_MS - 1, now));
  // Written out without the constant, so this fails if MARKER_MAX_AGE_MS is ever raised to 8 days
  // or more.
  EXPECT_FALSE(set_at_is_fresh(now - 8 * 86400000LL, now));
  // The difference to now does not fit into 64 bits either, so the comparison has to stay in the
  // wide type.
  EXPECT_TRUE(set_at_is_fresh(*parse_set_at("9223372036854775807-01-01T00:00:00Z"), now));
  EXPECT_FALSE(set_at_is_fresh(*parse_set_at("0-01-01T00:00:00Z"), 0));  // a clock before 1970 counts as 0
}

}  // namespace
}  // namespace lumenwick::watchdog
