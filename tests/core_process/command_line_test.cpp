// Command-line quoting, the stderr line splitter and the UTF-8 rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process/command_line.hpp"
#include "core_process/line_splitter.hpp"

namespace lumenwick {
namespace {

// Quotes are added only for an empty argument or one holding a space or tab, so the line feed case
// passes through bare. A backslash is doubled only in a run that ends at a quote, and the closing
// quote counts: `a\` stays as it is, but `a b\` becomes `"a b\\"`, since a single backslash there
// would escape the closing quote.
TEST(QuoteArgument, FollowsTheWindowsConvention) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {" ", R"(" ")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(")", R"(\")"},
      {R"("a b")", R"("\"a b\"")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\)", R"(a\)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(\\server\share x)", R"("\\server\share x")"},
      {"line\nfeed", "line\nfeed"},
  };
  for (const auto& [arg, quoted] : cases) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(quote_argument(arg), quoted);
  }
  // The program path is quoted even without a space, unlike what quote_argument does with such
  // text, and an empty argument still appears as `""` so that it keeps its place.
  EXPECT_EQ(core_command_line(R"(C:\a b\core.exe)", "x y"), R"("C:\a b\core.exe" "x y")");
  EXPECT_EQ(core_command_line(R"(C:\core.exe)", ""), R"("C:\core.exe" "")");
}

// Each chunk is one feed call, so the chunk borders are part of the case; the expected lines
// include what finish delivers.
struct SplitCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

// Calling finish after the last feed is what hands over a tail without a line feed, such as "no
// end". After "b\n" nothing is left over, so no empty line follows.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const auto deliver = [&](std::string line) { lines.push_back(std::move(line)); };
  for (const auto& chunk : chunks) splitter.feed(chunk, deliver);
  splitter.finish(deliver);
  return lines;
}

// A carriage return goes only when a line feed follows directly, even in the next chunk: "a\r"
// then "\nb\r" gives "a" and "b\r". Bytes are decoded per line, not per chunk, so C3 and A9 from
// two reads still form one character.
TEST(LineSplitter, CutsLinesAndGoesOnPastInvalidUtf8) {
  const std::vector<SplitCase> cases = {
      {{"a\r\nb"}, {"a", "b"}},
      {{"a\n", "b\n"}, {"a", "b"}},
      {{"a\r", "\nb\r"}, {"a", "b\r"}},
      {{"\n\r\n"}, {"", ""}},
      {{"x\r\r\n"}, {"x\r"}},
      {{"no end"}, {"no end"}},
      {{"sp", "lit ", "line\n"}, {"split line"}},
      {{}, {}},
      {{"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
      {{"ok\n", "\xFF\n", "after\n"}, {"ok", FFFD, "after"}},
      {{"ok\nbad \xC3\nafter\n"}, {"ok", "bad " + FFFD, "after"}},
      {{"\xC3"}, {FFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    EXPECT_EQ(split(c.chunks), c.lines);
  }
}

// A core that never writes a line feed must not grow the helper without bound.
TEST(LineSplitter, DeliversALongLineInPiecesOfAtMost64KiB) {
  // The limit counts the line's raw bytes without its ending, so a full line plus "\r\n" leaves no
  // empty second piece. Replacement comes after the cut: max - 3 letters and three stray bytes
  // fill a piece, yet its text is max + 6 bytes long, as each stray byte turns into three.
  const std::size_t max = MAX_LINE_BYTES;
  const std::string a(max, 'a'), e_acute = "\xC3\xA9";
  const std::vector<SplitCase> cases = {
      {{a + "\n"}, {a}},
      {{a + "\r\n"}, {a}},
      {{a, "\r", "\n"}, {a}},
      {{a + "b\n"}, {a, "b"}},
      {{a + a + "xyz"}, {a, a, "xyz"}},
      {{a.substr(1) + "\r", "x\n"}, {a.substr(1) + "\r", "x"}},
      // A sequence across the cut stays whole in the next piece.
      {{a.substr(1) + e_acute + "z\n"}, {a.substr(1), e_acute + "z"}},
      // Bytes that can never complete are cut where they are.
      {{a.substr(3) + "\x80\x80\x80\x80\x80z"}, {a.substr(3) + FFFD + FFFD + FFFD, FFFD + FFFD + "z"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto lines = split(cases[i].chunks);
    EXPECT_EQ(lines, cases[i].lines);
  }
  // Fed in small reads as the stderr reader does, the pieces are the same.
  std::vector<std::string> reads;
  const std::string long_line = std::string(3 * max + 100, 'q') + "\n";
  for (std::size_t at = 0; at < long_line.size(); at += 8192) reads.push_back(long_line.substr(at, 8192));
  EXPECT_EQ(split(reads), (std::vector<std::string>{std::string(max, 'q'), std::string(max, 'q'),
                                                    std::string(max, 'q'), std::string(100, 'q')}));
}

// A broken sequence costs one replacement for as long a start as could still have become valid: E2
// 82 gives one, while in F4 90 the second byte is already out of range, so all four bytes are
// replaced singly.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", FFFD},
      {"a\x80\x80" "b", "a" + FFFD + FFFD + "b"},
      {"\xE2\x82", FFFD},                       // truncated: one replacement
      {"\xE2\x82x", FFFD + "x"},
      {"\xE2\x28\xA1", FFFD + "(" + FFFD},
      {"\xC0\xAF", FFFD + FFFD},                // overlong lead is never valid
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},    // surrogate: the lead's range rule fails at once
      {"\xF0\x9F\x98", FFFD},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(decode_utf8_lossy(bytes), text);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(bytes)));
  }
}

// Several cases sit on either side of a limit: ED 9F BF is U+D7FF, the last before the surrogates,
// and ED A0 80 the first of them; F4 8F BF BF is U+10FFFF and F4 90 80 80 one past it. C0 AF, E0
// 80 AF and F0 80 80 AF are all overlong forms of a slash.
TEST(Utf8, RejectsOverlongSurrogateAndOutOfRangeSequences) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x98", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(is_valid_utf8(text), valid);
  }
}

}  // namespace
}  // namespace lumenwick
