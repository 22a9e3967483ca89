#pragma once
// The digest through BCrypt, and the file opened so that it cannot change while held.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win/handle.hpp"

namespace lumenwick {

// Opens `path` for reading while denying others write and delete access (so also
// renames), until the handle is closed. Empty when that is impossible, e.g. when
// another process holds the file open for writing, or for a directory.
win::UniqueHandle open_for_verification(const std::string& path);

// Holds every directory on the way to `path` (each entry itself, junctions not
// followed) so that none can be renamed, removed or re-pointed until released: the
// path then keeps leading to the file opened through it. Absent when any of them
// cannot be held: the path is then not fixed and must not be verified.
std::optional<std::vector<win::UniqueHandle>> pin_directories(const std::string& path);

// Reads `file` from its current position to the end; empty on a read failure.
std::string file_digest_hex(HANDLE file);

}  // namespace lumenwick
