/*
 * Builds the text of an OS failure in one form.
 */
#include "platform/os_error.hpp"

namespace lumenwick {

std::string message(const OsError& error) {
  if (error.where.empty()) return error.text;
  return error.where + ": " + error.text;
}

std::string os_error_text(std::string_view system_message, std::int64_t code) {
  // Windows messages end in a line break: "Access is denied.\r\n" with code 5 becomes "Access is
  // denied. (os error 5)".
  while (!system_message.empty()) {
    const char c = system_message.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') break;
    system_message.remove_suffix(1);
  }
  // Some codes have no system text (Wine has none for 222 or 10048).
  std::string text(system_message.empty() ? std::string_view("Unknown error") : system_message);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace lumenwick
