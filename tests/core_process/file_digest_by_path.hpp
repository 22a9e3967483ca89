#pragma once
// The tests' digest of a file named by its path (the service only hashes the file
// handle it holds): 64 lowercase hex digits, empty when the file cannot be opened or
// read to its end. Other openers may read, write and delete meanwhile.
#include <string>

namespace lumenwick {

std::string file_digest_hex(const std::string& path);

}  // namespace lumenwick
