#include "helper_log/log_line.hpp"

#include <cstdio>

#include "platform/civil_date.hpp"
#include "platform/utf8.hpp"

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

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xF];
}

unsigned low_bits(char byte, unsigned mask) { return static_cast<unsigned char>(byte) & mask; }

// The code point of a well-formed sequence of `length` bytes.
unsigned code_point(std::string_view sequence) {
  static constexpr unsigned LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned code = low_bits(sequence[0], LEAD_MASK[sequence.size()]);
  for (const char next : sequence.substr(1)) code = code << 6 | low_bits(next, 0x3F);
  return code;
}

// C0 but TAB, DEL and C1.
bool is_control(unsigned code) { return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F); }

// Characters that change how a line reads without showing: line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates.
bool is_invisible_format(unsigned code) {
  return code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  while (!message.empty()) {
    std::size_t subpart = 0;
    const std::size_t length = utf8_sequence_length(message, subpart);
    if (length == 0) {
      append_hex(out, "\\x", low_bits(message[0], 0xFF), 2);  // not UTF-8: the byte itself
      message.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = message.substr(0, length);
    const unsigned code = code_point(sequence);
    if (is_control(code))
      append_hex(out, "\\x", code, 2);
    else if (is_invisible_format(code))
      append_hex(out, "\\u", code, 4);
    else
      out += sequence;
    message.remove_prefix(length);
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
