#include "watchdog/registry_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "failure_text.hpp"

namespace lumenwick::watchdog {
namespace {
using namespace std::string_view_literals;

using Bytes = std::vector<std::uint8_t>;

// UTF-16LE bytes of a text given as UTF-16 code units.
Bytes utf16(std::u16string_view units) {
  Bytes out;
  // The low byte goes first whatever the machine's own byte order: U+4E2D becomes 2D 4E. Units are
  // not checked, so lone surrogates reach the decoder unchanged.
  for (const char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}
// utf16() yields only even lengths; appending a single byte this way makes the odd-length input.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a decode gave, in a form a table can hold: the value, or the OS error code.
struct Refused {
  std::uint32_t code;
  bool operator==(const Refused&) const = default;
};
void PrintTo(const Refused& r, std::ostream* os) { *os << "refused with " << r.code; }
template <typename T>
using Outcome = std::variant<T, Refused>;
template <typename T>
Outcome<T> outcome(const Result<T>& decoded) {
  if (decoded) return *decoded;
  return Refused{error_code(decoded).value_or(0)};
}

struct NumberCase {
  const char* name;
  std::uint32_t type;
  Bytes bytes;
  Outcome<std::uint32_t> expected;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// NumberCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class DecodeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(DecodeNumber, ReadsFourBytesOfTheTwoNumberTypes) {
  EXPECT_EQ(outcome(decode_number_value(GetParam().type, GetParam().bytes)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeNumber,
    testing::Values(
        NumberCase{"dword 1", REG_TYPE_DWORD, {1, 0, 0, 0}, 1u},
        NumberCase{"dword little-endian", REG_TYPE_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678u},
        NumberCase{"big-endian 1", REG_TYPE_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, 1u},
        NumberCase{"big-endian order", REG_TYPE_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}, 0x12345678u},
        NumberCase{"dword of 8 bytes", REG_TYPE_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, Refused{13}},
        NumberCase{"dword of 3 bytes", REG_TYPE_DWORD, {1, 0, 0}, Refused{13}},
        NumberCase{"empty dword", REG_TYPE_DWORD, {}, Refused{13}},
        NumberCase{"big-endian of 2 bytes", REG_TYPE_DWORD_BIG_ENDIAN, {0, 1}, Refused{13}},
        NumberCase{"text 1", REG_TYPE_SZ, utf16(u"1"), Refused{222}},
        NumberCase{"qword", REG_TYPE_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, Refused{222}},
        NumberCase{"binary of 4 bytes", 3, {1, 0, 0, 0}, Refused{222}},
        NumberCase{"none", 0, {1, 0, 0, 0}, Refused{222}}));

struct TextCase {
  const char* name;
  std::uint32_t type;
  Bytes bytes;
  Outcome<std::string> expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DecodeText : public testing::TestWithParam<TextCase> {};

TEST_P(DecodeText, ReadsTheThreeTextTypes) {
  EXPECT_EQ(outcome(decode_text_value(GetParam().type, GetParam().bytes)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeText,
    testing::Values(
        TextCase{"sz with its NUL", REG_TYPE_SZ, utf16(u"127.0.0.1:7890\0"sv), std::string("127.0.0.1:7890")},
        TextCase{"sz without NUL", REG_TYPE_SZ, utf16(u"a"), std::string("a")},
        TextCase{"two trailing NULs", REG_TYPE_SZ, utf16(u"a\0\0"sv), std::string("a")},
        TextCase{"only NULs", REG_TYPE_SZ, utf16(u"\0\0\0"sv), std::string()},
        TextCase{"empty", REG_TYPE_SZ, {}, std::string()},
        TextCase{"inner NUL of sz kept", REG_TYPE_SZ, utf16(u"a\0b\0"sv), std::string("a\0b", 3)},
        TextCase{"odd last byte ignored", REG_TYPE_SZ, utf16(u"ab") + Bytes{0x41}, std::string("ab")},
        TextCase{"single byte", REG_TYPE_SZ, {0x41}, std::string()},
        TextCase{"expand_sz not expanded", REG_TYPE_EXPAND_SZ, utf16(u"%TEMP%\0"sv), std::string("%TEMP%")},
        TextCase{"multi_sz joined by line feeds", REG_TYPE_MULTI_SZ, utf16(u"a:1\0b:2\0\0"sv),
                 std::string("a:1\nb:2")},
        TextCase{"multi_sz empty strings inside", REG_TYPE_MULTI_SZ, utf16(u"a\0\0b\0\0"sv), std::string("a\n\nb")},
        TextCase{"non-ASCII", REG_TYPE_SZ, utf16(u"\u00e9\u4e2d"), std::string("\u00e9\u4e2d")},
        TextCase{"surrogate pair", REG_TYPE_SZ, utf16(u"\U0001F600"), std::string("\U0001F600")},
        TextCase{"lone high surrogate", REG_TYPE_SZ, utf16(u"a\xD800"), std::string("a\uFFFD")},
        TextCase{"lone low surrogate", REG_TYPE_SZ, utf16(u"\xDC00z"), std::string("\uFFFDz")},
        TextCase{"reversed pair", REG_TYPE_SZ, utf16(u"\xDC00\xD800"), std::string("\uFFFD\uFFFD")},
        TextCase{"dword", REG_TYPE_DWORD, {1, 0, 0, 0}, Refused{222}},
        TextCase{"binary", 3, utf16(u"a"), Refused{222}},
        TextCase{"qword", REG_TYPE_QWORD, {}, Refused{222}}));

TEST(IsKnownValueType, StopsAfterQword) {
  EXPECT_TRUE(is_known_value_type(0));
  EXPECT_TRUE(is_known_value_type(REG_TYPE_QWORD));
  EXPECT_FALSE(is_known_value_type(12));
  // The largest value guards the comparison's signedness: read as a signed number it would be -1
  // and slip under an upper limit.
  EXPECT_FALSE(is_known_value_type(0xFFFFFFFF));
}

}  // namespace
}  // namespace lumenwick::watchdog
