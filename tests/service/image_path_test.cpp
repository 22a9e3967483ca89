// Which registered image paths the service quotes: only its own program, unquoted,
// with a space in it, so that the SCM cannot take "C:\Program.exe" for it.
#include "service/image_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumenwick {
namespace {

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(QuotedImagePath, QuotesOnlyThisProgramWhenASpaceIsInItsUnquotedPath) {
  const std::wstring program = L"C:\\Program Files\\Lumenwick\\lumenwick_helper.exe";
  struct Case {
    std::wstring image_path;
    std::optional<std::wstring> quoted;
  };
  const std::vector<Case> cases = {
      {program, L"\"" + program + L"\""},
      {L"c:\\program files\\lumenwick\\LUMENWICK_HELPER.EXE", L"\"c:\\program files\\lumenwick\\LUMENWICK_HELPER.EXE\""},
      {program + L" --flag", L"\"" + program + L"\" --flag"},
      {L"\"" + program + L"\"", std::nullopt},                 // quoted already
      {L"C:\\lumenwick\\lumenwick_helper.exe", std::nullopt},  // no space: nothing to mistake
      {L"C:\\Program Files\\Other\\other.exe", std::nullopt},  // not this program: left as it is
      {program + L"x", std::nullopt},                          // a longer name that begins like it
      {program + L"\t--flag", std::nullopt},                   // only a space ends the program
      {L"C:\\Program Files", std::nullopt},                    // shorter than the program
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.image_path));
    EXPECT_EQ(quoted_image_path(c.image_path, program), c.quoted);
  }
  EXPECT_EQ(quoted_image_path(program, L""), std::nullopt);
}

}  // namespace
}  // namespace lumenwick
