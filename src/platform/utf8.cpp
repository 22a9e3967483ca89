#include "platform/utf8.hpp"

namespace lumenwick {

std::size_t utf8_sequence_length(std::string_view text, std::size_t& subpart) noexcept {
  const auto lead = static_cast<unsigned char>(text[0]);
  subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t extra;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    if (i == text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
    subpart = i + 1;
  }
  return extra + 1;
}

}  // namespace lumenwick
