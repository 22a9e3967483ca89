#include "watchdog/registry_value.hpp"

namespace lumenwick::watchdog {
namespace {

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t { return bytes[2 * i] | (char32_t{bytes[2 * i + 1]} << 8); };
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

bool is_known_value_type(std::uint32_t type) { return type <= REG_TYPE_QWORD; }

Decoded<std::uint32_t> decode_number_value(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type != REG_TYPE_DWORD && type != REG_TYPE_DWORD_BIG_ENDIAN) return OsErrorCode{ERROR_CODE_BAD_FILE_TYPE};
  if (bytes.size() != 4) return OsErrorCode{ERROR_CODE_INVALID_DATA};
  if (type == REG_TYPE_DWORD)
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  return std::uint32_t{bytes[3]} | std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[0]} << 24;
}

Decoded<std::string> decode_text_value(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type != REG_TYPE_SZ && type != REG_TYPE_EXPAND_SZ && type != REG_TYPE_MULTI_SZ)
    return OsErrorCode{ERROR_CODE_BAD_FILE_TYPE};
  std::string text = utf16le_to_utf8(bytes);
  text.erase(text.find_last_not_of('\0') + 1);  // npos + 1 == 0: only NULs leave nothing
  if (type == REG_TYPE_MULTI_SZ) {
    for (char& c : text)
      if (c == '\0') c = '\n';
  }
  return text;
}

}  // namespace lumenwick::watchdog
