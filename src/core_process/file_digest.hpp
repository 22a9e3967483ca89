#pragma once
// SHA-256 of a whole file is streamed in 4096-byte blocks and shown as 64 lowercase hex digits.
#include <cstddef>
#include <string>

namespace lumenwick {

inline constexpr std::size_t DIGEST_BLOCK_SIZE = 4096;

std::string to_lower_hex(const unsigned char* bytes, std::size_t size);

}  // namespace lumenwick
