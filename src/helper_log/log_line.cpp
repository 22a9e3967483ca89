#include "helper_log/log_line.hpp"

#include <cstdio>

#include "platform/civil_date.hpp"

namespace lumenwick {

std::string format_timestamp(std::int64_t unix_ms) {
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

// The code point of the well-formed UTF-8 sequence at `at` and its length, or a
// length of 0 when the bytes there are not one (overlong forms and surrogates
// included).
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    code = code << 6 | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

// Characters that change how a line reads without showing: line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates.
bool is_invisible_format(char32_t code) {
  return code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

bool is_control(char32_t code) { return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F); }

void append_hex(std::string& out, const char* prefix, char32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xF];
}

}  // namespace

std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    const Decoded d = decode_utf8(message, i);
    if (d.length == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(message[i]), 2);  // not UTF-8: the byte itself
      ++i;
      continue;
    }
    if (is_control(d.code))
      append_hex(out, "\\x", d.code, 2);
    else if (is_invisible_format(d.code))
      append_hex(out, "\\u", d.code, 4);
    else
      out.append(message.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::string format_log_line(std::int64_t unix_ms, std::string_view message) {
  std::string line = format_timestamp(unix_ms);
  line.reserve(line.size() + message.size() + 2);
  line += '\t';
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
