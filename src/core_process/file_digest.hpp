#pragma once
// SHA-256 of a whole file, streamed in 4096-byte blocks, as 64 lowercase hex digits.
#include <cstddef>
#include <string>

namespace lumenwick {

inline constexpr std::size_t DIGEST_BLOCK_SIZE = 4096;

std::string to_lower_hex(const unsigned char* bytes, std::size_t size);

// Empty when the file cannot be opened or read to its end (a directory, a missing
// file, a path with a NUL character). Other openers may read, write and delete meanwhile.
std::string file_digest_hex(const std::string& path);

}  // namespace lumenwick
