/*
 * Decides on the text alone whether a path is an absolute drive path whose components are all
 * plain names. core_path_allowed checks the drive prefix, then cuts the rest at each separator and
 * passes the pieces to component_allowed, which ends with the device name test. The first bad
 * piece refuses the whole path.
 */
#include "core_process/core_path.hpp"

#include <array>

namespace lumenwick {
namespace {

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `text` is folded, so `upper` must already be in capitals.
bool equals_upper(std::string_view text, std::string_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_upper(text[i]) != upper[i]) return false;
  return true;
}

// The system opens the device whatever follows the name's first dot, and ignores
// spaces before that dot; COM and LPT also take the superscript digits 1, 2 and 3.
bool is_reserved_device_name(std::string_view component) noexcept {
  // Without a dot, find gives npos and the whole component is the base; "nul .txt" is cut to "nul
  // " and then to "nul", which is reserved.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equals_upper(base, name)) return true;
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!equals_upper(stem, "COM") && !equals_upper(stem, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  // These are the superscripts' UTF-8 forms, two bytes each, hence the comparison as strings;
  // "COM10" also has two bytes here but matches none.
  constexpr std::array<std::string_view, 3> SUPERSCRIPTS = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  for (const auto superscript : SUPERSCRIPTS)
    if (digit == superscript) return true;
  return false;
}

bool component_allowed(std::string_view component) noexcept {
  if (component.empty() || component.back() == '.' || component.back() == ' ') return false;
  // Where char is signed, the bytes of non-ASCII UTF-8 letters are negative and would pass for
  // control characters without the cast.
  for (const char c : component)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return false;
  return !is_reserved_device_name(component);
}

}  // namespace

bool core_path_allowed(std::string_view path) noexcept {
  // The length test comes first because it makes the three index reads valid; it also refuses a
  // bare "C:\".
  if (path.size() < 4 || ascii_upper(path[0]) < 'A' || ascii_upper(path[0]) > 'Z' || path[1] != ':' ||
      !is_separator(path[2]))
    return false;
  std::string_view rest = path.substr(3);
  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    // A doubled or trailing separator leaves an empty piece, which is refused here: "C:\a\" yields
    // "a" and then "".
    if (!component_allowed(rest.substr(0, end))) return false;
    if (end == rest.size()) return true;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace lumenwick
