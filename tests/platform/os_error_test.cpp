/*
 * Checks how an OS error becomes text: os_error_text joins the system's words and the number, and
 * message puts what failed in front.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

// A message that is empty once trimmed becomes "Unknown error", as " \r\n" with 10048 shows.
TEST(OsErrorText, TrimsTrailingWhiteSpaceAndAppendsTheNumber) {
  struct Case {
    const char* message;
    int code;
    const char* expected;
  } cases[] = {
      {"Access denied.\r\n", 5, "Access denied. (os error 5)"},
      {"Sharing violation. \t\r\n", 32, "Sharing violation. (os error 32)"},
      {"", 222, "Unknown error (os error 222)"},
      {" \r\n", 10048, "Unknown error (os error 10048)"},
      {"  leading kept", 1, "  leading kept (os error 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.message, c.code), c.expected) << c.message;
}

// The text already carries its number, so message adds none. An empty first part brings no colon.
TEST(OsErrorMessage, PutsWhatFailedBeforeTheSystemsWords) {
  struct Case {
    OsError error;
    const char* expected;
  } cases[] = {
      {{5, "Access denied. (os error 5)", "cannot resume the core"}, "cannot resume the core: Access denied. (os error 5)"},
      {{2, "File not found. (os error 2)", ""}, "File not found. (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.error), c.expected) << c.expected;
}

}  // namespace
}  // namespace lumenwick
