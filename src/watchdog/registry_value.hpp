#pragma once
// How registry value bytes are read as a number or a text, apart from the registry calls.
#include <cstdint>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace lumenwick::watchdog {

// Registry value types used here (winnt.h numbering).
inline constexpr std::uint32_t REG_TYPE_SZ = 1;
inline constexpr std::uint32_t REG_TYPE_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_TYPE_DWORD = 4;
inline constexpr std::uint32_t REG_TYPE_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_TYPE_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_TYPE_QWORD = 11;

// The two error codes this decoding produces itself.
inline constexpr std::uint32_t ERROR_CODE_BAD_FILE_TYPE = 222;
inline constexpr std::uint32_t ERROR_CODE_INVALID_DATA = 13;

// A type above REG_QWORD is no registry type this code knows.
bool is_known_value_type(std::uint32_t type);
// REG_DWORD little-endian, REG_DWORD_BIG_ENDIAN big-endian, exactly 4 bytes each.
Result<std::uint32_t> decode_number_value(std::uint32_t type, std::span<const std::uint8_t> bytes);
// REG_SZ, REG_EXPAND_SZ (not expanded), REG_MULTI_SZ (inner NULs become line feeds);
// UTF-16LE, odd last byte ignored, unpaired surrogates U+FFFD, trailing NULs removed.
Result<std::string> decode_text_value(std::uint32_t type, std::span<const std::uint8_t> bytes);

// UTF-16LE bytes to UTF-8; an odd last byte is ignored, unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);

}  // namespace lumenwick::watchdog
