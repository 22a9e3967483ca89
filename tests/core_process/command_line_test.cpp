// Command-line quoting and the stderr line splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process/command_line.hpp"
#include "core_process/line_splitter.hpp"

namespace lumenwick {
namespace {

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
  EXPECT_EQ(core_command_line(R"(C:\a b\core.exe)", "x y"), R"("C:\a b\core.exe" "x y")");
  EXPECT_EQ(core_command_line(R"(C:\core.exe)", ""), R"("C:\core.exe" "")");
}

struct SplitCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  bool complete;  // false: the capture ended at an invalid line
};

TEST(LineSplitter, CutsLinesAndEndsAtInvalidUtf8) {
  const std::vector<SplitCase> cases = {
      {{"a\r\nb"}, {"a", "b"}, true},
      {{"a\n", "b\n"}, {"a", "b"}, true},
      {{"a\r", "\nb\r"}, {"a", "b\r"}, true},
      {{"\n\r\n"}, {"", ""}, true},
      {{"x\r\r\n"}, {"x\r"}, true},
      {{"no end"}, {"no end"}, true},
      {{"sp", "lit ", "line\n"}, {"split line"}, true},
      {{}, {}, true},
      {{"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, true},
      {{"ok\n", "\xFF\n", "after\n"}, {"ok"}, false},
      {{"ok\nbad \xC3\nafter\n"}, {"ok"}, false},
      {{"\xC3"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    LineSplitter splitter;
    std::vector<std::string> lines;
    const auto deliver = [&](std::string line) { lines.push_back(std::move(line)); };
    bool going = true;
    for (const auto& chunk : c.chunks)
      if (going) going = splitter.feed(chunk, deliver);
    if (going) going = splitter.finish(deliver);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(going, c.complete);
  }
}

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
