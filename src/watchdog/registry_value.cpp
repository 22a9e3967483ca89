#include "watchdog/registry_value.hpp"

#include "platform/utf16.hpp"

namespace lumenwick::watchdog {

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');  // a trailing odd byte is ignored
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return utf16_to_utf8(units);
}

bool is_known_value_type(std::uint32_t type) { return type <= REG_TYPE_QWORD; }

Result<std::uint32_t> decode_number_value(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type != REG_TYPE_DWORD && type != REG_TYPE_DWORD_BIG_ENDIAN) return os_error(ERROR_CODE_BAD_FILE_TYPE);
  if (bytes.size() != 4) return os_error(ERROR_CODE_INVALID_DATA);
  if (type == REG_TYPE_DWORD)
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  return std::uint32_t{bytes[3]} | std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[0]} << 24;
}

Result<std::string> decode_text_value(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type != REG_TYPE_SZ && type != REG_TYPE_EXPAND_SZ && type != REG_TYPE_MULTI_SZ)
    return os_error(ERROR_CODE_BAD_FILE_TYPE);
  std::string text = utf16le_to_utf8(bytes);
  text.erase(text.find_last_not_of('\0') + 1);  // npos + 1 == 0: only NULs leave nothing
  if (type == REG_TYPE_MULTI_SZ) {
    for (char& c : text)
      if (c == '\0') c = '\n';
  }
  return text;
}

}  // namespace lumenwick::watchdog
