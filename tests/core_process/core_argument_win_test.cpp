// The argument rule with the system's facts. Under Wine every caller is an
// administrator and descriptors are invented, so this shows the forms, the
// inspection of real folders (a file yet to be made, a missing folder); the
// place's descriptors and the read check are judged in the native table, and
// links planted from Linux in the end-to-end scenario.
#include <gtest/gtest.h>

#include "core_process/core_argument_win.hpp"
#include "failure_text.hpp"
#include "platform/win/handle.hpp"
#include "win_test_support.hpp"

namespace lumenwick {
namespace {

using testing::TempDir;

win::UniqueHandle own_identification_token() {
  win::UniqueHandle primary, copy;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, primary.put());
  ::DuplicateTokenEx(primary.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification,
                     TokenImpersonation, copy.put());
  return copy;
}

TEST(CheckCoreArgument, JudgesFormsAndWhatIsThere) {
  TempDir dir;
  ::CreateDirectoryW((dir / L"cfg").c_str(), nullptr);
  testing::write_file(dir / L"cfg\\core.json", "{}");
  const win::UniqueHandle token = own_identification_token();
  ASSERT_TRUE(token);
  const ArgumentCaller admin{true, ""};
  struct Case {
    std::string arg;
    const char* refusal;  // null: done
  };
  const std::vector<Case> cases = {
      {dir.utf8(L"cfg\\core.json"), nullptr},
      {dir.utf8(L"cfg\\not-yet.json"), nullptr},
      {"\\\\?\\" + dir.utf8(L"cfg\\core.json"), nullptr},
      {"--sample", nullptr},
      {dir.utf8(L"missing\\core.json"), "a folder on its way is missing or cannot be opened, or it is not a file"},
      {dir.utf8(L"cfg"), "a folder on its way is missing or cannot be opened, or it is not a file"},
      {"\\\\server\\share\\core.json", "it is a network path"},
      {"\\\\.\\pipe\\lumenwick", "it is a device path"},
      {dir.utf8(L"cfg\\core.json:stream"), "it is not a plain local file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto text = failure_text(check_core_argument(c.arg, admin, token.get()));
    ASSERT_EQ(text.has_value(), c.refusal != nullptr) << text.value_or("");
    if (c.refusal) {
      EXPECT_EQ(text->rfind("the core's argument " + c.arg + ": ", 0), 0u) << *text;
      EXPECT_NE(text->find(c.refusal), std::string::npos) << *text;
    }
  }
}

}  // namespace
}  // namespace lumenwick
