/*
 * Builds the text of log entries and the names derived from it, without touching the file system.
 * format_log_line joins the timestamp and the escaped message, and untrusted_name reuses the same
 * timestamp for file names.
 */
#include "helper_log/log_line.hpp"

#include <cstdio>

#include "platform/civil_date.hpp"

namespace lumenwick {

std::string format_timestamp(std::int64_t unix_ms) {
  // For 90061001 ms this gives 90061 seconds and 1 ms, then day 1 and 3661 seconds into it:
  // 1970-01-02T01:01:01.001Z. Division truncates toward zero, so a negative count would give wrong
  // fields.
  const std::int64_t seconds = unix_ms / 1000;
  const auto millis = static_cast<unsigned>(unix_ms % 1000);
  const std::int64_t days = seconds / 86400;
  const auto in_day = static_cast<unsigned>(seconds % 86400);
  const CivilDate date = days_to_civil(days);
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                              static_cast<long long>(date.year), date.month, date.day, in_day / 3600,
                              in_day / 60 % 60, in_day % 60, millis);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string escape_controls(std::string_view message) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto code = static_cast<unsigned char>(message[i]);
    // C1 controls are U+0080 to U+009F, written C2 80 to C2 9F.
    const bool c1 = code == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(message[i + 1]) >= 0x80;
    // Steps onto the second byte, so the pair C2 85 becomes the single escape \x85. A C2 followed
    // by anything outside 80 to 9F is copied unchanged.
    if (c1) code = static_cast<unsigned char>(message[++i]);
    if ((code < 0x20 && code != '\t') || code == 0x7F || c1) {
      out += "\\x";
      out += DIGITS[code >> 4];
      out += DIGITS[code & 0xF];
    } else {
      out += message[i];
    }
  }
  return out;
}

std::string format_log_line(std::int64_t unix_ms, std::string_view message) {
  std::string line = format_timestamp(unix_ms);
  // The 2 covers the tab and the line feed; escapes can still make the line longer, as each
  // control byte becomes four characters.
  line.reserve(line.size() + message.size() + 2);
  line += '\t';
  // Only the message is escaped, so the closing line feed stays real.
  line += escape_controls(message);
  line += '\n';
  return line;
}

std::optional<std::wstring> data_dir_from(std::wstring_view program_data) {
  if (program_data.empty()) return std::nullopt;
  std::wstring dir(program_data);
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  dir += L"Lumenwick";
  return dir;
}

std::wstring untrusted_name(std::wstring_view name, std::int64_t unix_ms) {
  std::wstring out(name);
  out += L".untrusted-";
  for (const char c : format_timestamp(unix_ms))
    if (c != ':') out += static_cast<wchar_t>(c);
  return out;
}

}  // namespace lumenwick
