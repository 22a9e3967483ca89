/*
 * Spells bytes as lowercase hex, two digits each, for the finished SHA-256 digest.
 */
#include "core_process/file_digest.hpp"

namespace lumenwick {

std::string to_lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first, so 0x0A gives "0a".
    hex += DIGITS[bytes[i] >> 4];
    hex += DIGITS[bytes[i] & 0xF];
  }
  return hex;
}

}  // namespace lumenwick
