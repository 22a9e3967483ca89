/*
 * Builds a command line in which an argument survives the C runtime's parsing. quote_argument
 * counts each run of backslashes and writes it out once the next character is known.
 */
#include "core_process/command_line.hpp"

#include <cstddef>

namespace lumenwick {

std::string quote_argument(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose) out += '"';
  return out;
}

std::string core_command_line(std::string_view path, std::string_view arg) {
  std::string line = "\"";
  line += path;
  line += "\" ";
  line += quote_argument(arg);
  return line;
}

}  // namespace lumenwick
