#pragma once
// Whether the service's registered image path needs quotes: pure, so that the
// forms the SCM may hold can be tried in a table and fuzzed.
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick {

// The service's image path as it should be registered, when `image_path` (as the SCM
// holds it) is the program `module_path` unquoted with a space in it: an unquoted
// "C:\Program Files\Lumenwick\lumenwick_helper.exe" would let the SCM try
// "C:\Program.exe" first. Nothing when it is quoted, has no space, or is not this program.
std::optional<std::wstring> quoted_image_path(std::wstring_view image_path, std::wstring_view module_path);

}  // namespace lumenwick
