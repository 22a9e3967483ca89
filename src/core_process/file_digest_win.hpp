#pragma once
// The digest through BCrypt, and the file opened so that it cannot change while held.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr long long MAX_CORE_FILE_BYTES = 256LL << 20;
// How long a file that another program holds open for writing is tried again.
inline constexpr DWORD SHARING_RETRY_MS = 2000;

// Opens `path` for reading while denying others write and delete access (so also
// renames), until the handle is closed; with SQOS identification, so that whatever
// answers cannot act as the service. Empty unless it is a disk file on a fixed local
// volume of at most MAX_CORE_FILE_BYTES; a sharing violation is tried again for
// SHARING_RETRY_MS first.
win::UniqueHandle open_for_verification(const std::string& path);

// Whether the drive that `path` ("C:\...") names is a fixed local disk; asked before
// anything on it is opened, so that a mapped network drive is never reached.
bool on_fixed_drive(const std::string& path);

struct PinnedFolder {
  std::wstring path;
  win::UniqueHandle handle;  // may read the folder's security descriptor
};

// Holds every directory on the way to `path` (each entry itself, junctions not
// followed) so that none can be renamed, removed or re-pointed until released: the
// path then keeps leading to the file opened through it. The volume root comes
// first; it cannot be renamed and is held for its descriptor only. Absent when any
// of them cannot be held: the path is then not fixed and must not be verified.
std::optional<std::vector<PinnedFolder>> pin_directories(const std::string& path);

// Reads `file` from its current position to the end; empty on a read failure.
std::string file_digest_hex(HANDLE file);

}  // namespace lumenwick
