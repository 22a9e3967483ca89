#pragma once
// The core's command line: the quoted path, one space, and `arg` as exactly one argument.
#include <string>
#include <string_view>

namespace lumenwick {

// `arg` quoted by the Windows convention, so that the C runtime reads it back unchanged.
std::string quote_argument(std::string_view arg);
// "\"" + path + "\" " + quote_argument(arg)
std::string core_command_line(std::string_view path, std::string_view arg);

}  // namespace lumenwick
