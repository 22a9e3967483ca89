// The path rule that every start request passes before anything is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process/core_path.hpp"

namespace lumenwick {
namespace {

// The verdict comes from the text alone: a drive letter, a colon and a separator, then components
// that are neither empty nor altered by the system. Forward slashes count as separators, and no
// .exe ending is required.
TEST(CorePath, AcceptsOnlyPlainLocalDrivePaths) {
  // A device name is matched against the whole part before the first dot, without trailing spaces:
  // `NUL .exe` and `Aux.txt.exe` are refused, while `console` and `com10` merely begin like one
  // and pass. The path with a zero byte is built with its length, 12, because a plain literal
  // would end at that byte and test only `C:\core`.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(C:\Program Files\Lumenwick\core.exe)", true},
      {R"(c:\core.exe)", true},
      {R"(Z:\work\build\tools\lumenwick_test_core.exe)", true},
      {"C:/Program Files/core.exe", true},
      {R"(C:\a.b\core.v2.exe)", true},
      {R"(C:\.hidden\core)", true},
      {R"(C:\console\nullify\com10\lpt0\auxiliary.exe)", true},
      {"C:\\caf\xC3\xA9\\core.exe", true},
      // Not a drive path.
      {"", false},
      {"core.exe", false},
      {R"(dir\core.exe)", false},
      {R"(\core.exe)", false},
      {R"(C:)", false},
      {R"(C:\)", false},
      {R"(C:core.exe)", false},
      {R"(1:\core.exe)", false},
      {R"(\\server\share\core.exe)", false},
      {"//server/share/core.exe", false},
      {R"(\\.\pipe\core)", false},
      {R"(\\.\C:\core.exe)", false},
      {R"(\\?\C:\core.exe)", false},
      {R"(\\?\UNC\server\share\core.exe)", false},
      {R"(\??\C:\core.exe)", false},
      {R"(\\.\COM1)", false},
      // Streams and wildcards.
      {R"(C:\core.exe:evil)", false},
      {R"(C:\core.exe::$DATA)", false},
      {R"(C:\dir:stream\core.exe)", false},
      {R"(C:\co*.exe)", false},
      {R"(C:\core?.exe)", false},
      {R"(C:\a|b\core.exe)", false},
      {std::string("C:\\core\0.exe", 12), false},
      {"C:\\core\t.exe", false},
      // Reserved device names, in any case, with or without an extension.
      {R"(C:\CON)", false},
      {R"(C:\dir\nul.exe)", false},
      {R"(C:\Aux.txt.exe)", false},
      {R"(C:\PRN)", false},
      {R"(C:\COM1)", false},
      {R"(C:\com9.exe)", false},
      {R"(C:\LPT5\core.exe)", false},
      {R"(C:\NUL .exe)", false},
      {"C:\\COM\xC2\xB9.exe", false},
      {R"(C:\conin$)", false},
      {R"(C:\CONOUT$.log)", false},
      // Components the system would trim or resolve.
      {R"(C:\dir.\core.exe)", false},
      {R"(C:\dir \core.exe)", false},
      {R"(C:\core.exe.)", false},
      {R"(C:\core.exe )", false},
      {R"(C:\dir\..\core.exe)", false},
      {R"(C:\.\core.exe)", false},
      {R"(C:\dir\\core.exe)", false},
      {R"(C:\dir\)", false},
  };
  for (const auto& [path, allowed] : cases) {
    // PrintToString escapes the zero byte and the tab, so a failing case stays readable in the
    // trace.
    SCOPED_TRACE(::testing::PrintToString(path));
    EXPECT_EQ(core_path_allowed(path), allowed);
  }
}

}  // namespace
}  // namespace lumenwick
