/*
 * Checks small independent helpers at their edges: ASCII case folding, bounded decimal parsing, an
 * action run on leaving a scope, and a wrapper that leaves its object undestroyed. The text
 * helpers must not depend on locale or Unicode rules, so the tables probe just outside the
 * accepted ranges. The lifetime tests count through references to local integers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ascii.hpp"
#include "platform/no_destructor.hpp"
#include "platform/scope_exit.hpp"

namespace lumenwick {
namespace {

TEST(AsciiLower, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower('A'), 'a');
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower(L'Q'), L'q');
  // Neighbours of the capital range and non-ASCII stay as they are.
  for (const char c : std::string("@[`{az09\\\xC4")) EXPECT_EQ(ascii_lower(c), c) << int(c);
  EXPECT_EQ(ascii_lower(L'\u00C4'), L'\u00C4');
  // Unicode lower-cases the Kelvin sign to an ordinary "k", so a Unicode-aware fold would turn
  // this character into an ASCII letter.
  EXPECT_EQ(ascii_lower(L'\u212A'), L'\u212A');
}

TEST(AsciiEqualIgnoringCase, FoldsOnlyAsciiAndNeedsTheSameLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Application", "application", true},
      {"JSON", "json", true},
      {"", "", true},
      {"json", "jso", false},
      {"jso", "json", false},
      {"@", "`", false},         // neighbours of the capital range
      {"\xC4", "\xE4", false},  // Latin-1 capitals are not folded
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(ascii_equal_ignoring_case(std::wstring_view(L"C:\\Data"), L"c:\\data"));
  EXPECT_FALSE(ascii_equal_ignoring_case(std::wstring_view(L"\u212A"), L"k"));  // KELVIN SIGN is not "k" here
}

// The whole text must be digits, and the bound applies to the value, not the length, so leading
// zeros do no harm. Overflow has to be caught while parsing: 4294967296 would wrap to 0 in 32
// bits, and the row of twenty nines does not fit in 64 bits either.
TEST(ParseDecimal, DigitsUpToTheBound) {
  struct Case {
    const char* text;
    std::uint32_t max;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"0", 255, 0},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"000000000000000000000000255", 255, 255},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"99999999999999999999", UINT32_MAX, std::nullopt},
      {"", UINT32_MAX, std::nullopt},
      {"+1", UINT32_MAX, std::nullopt},
      {"-1", UINT32_MAX, std::nullopt},
      {"1 ", UINT32_MAX, std::nullopt},
      {"1a", UINT32_MAX, std::nullopt},
      {"\xD9\xA1", UINT32_MAX, std::nullopt},  // ARABIC-INDIC DIGIT ONE is no digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint32_t>(c.text, c.max), c.expected) << c.text;
  // Without a second argument the bound is the largest value of the type, here 255.
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
}

TEST(ScopeExit, RunsOnReturnAndOnThrow) {
  int runs = 0;
  { const ScopeExit count([&runs] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    // Stack unwinding destroys the guard before the handler is entered, which takes the count from
    // 1 to 2.
    const ScopeExit count([&runs] { ++runs; });
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

struct Counted {
  explicit Counted(int v, int& destroyed) : value(v), destroyed(destroyed) {}
  ~Counted() { ++destroyed; }
  int value;
  int& destroyed;
};

TEST(NoDestructor, BuildsWithItsArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    NoDestructor<Counted> object(7, destroyed);
    EXPECT_EQ(object->value, 7);
    EXPECT_EQ((*object).value, 7);
    EXPECT_EQ(object.get(), &*object);
  }
  // The wrapper's scope has ended by now; a plain Counted in that block would have left 1.
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace lumenwick
