#pragma once
// The digest through BCrypt, and the core's path looked at through handles that
// read nothing (core_hold_win.hpp then holds it).
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core_process/core_location.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr long long MAX_CORE_FILE_BYTES = 256LL << 20;

// Whether the drive that `path` ("C:\...") names is a fixed local disk; asked before
// anything on it is opened, so that a mapped network drive is never reached.
bool on_fixed_drive(const std::string& path);

// One element of the core's path: the drive root, a folder, the file. Each is opened
// relative to the one before it (the link itself, if it is one), with SQOS
// identification and only FILE_READ_ATTRIBUTES and READ_CONTROL: such an open breaks
// no oplock, meets no other program's share mode, and holds nothing in place.
struct PathElement {
  std::wstring path;  // the path up to and with this element
  std::wstring name;  // this element alone; empty for the root
  LocationPart part;
  win::UniqueHandle handle;
  bool link = false;  // a reparse point, or the system resolves it elsewhere than its name says
};

// The elements of `path` (one that core_path_allowed accepts), the root first, up to
// the first link or to the file. Absent when one cannot be opened (missing, no
// access), a folder is not a folder, or the file is not a disk file of at most
// MAX_CORE_FILE_BYTES on a fixed drive.
std::optional<std::vector<PathElement>> inspect_core_path(const std::string& path);
// The same for a file that the core's argument names (a drive path that
// core_path_allowed accepts, on a fixed drive): the file may be missing (the
// elements end at its folder) and may be of any size.
std::optional<std::vector<PathElement>> inspect_argument_path(const std::string& path);

// The file index that inspection tells elements apart by (one volume); absent when
// it cannot be read.
std::optional<long long> inspected_index(HANDLE handle);

// Reads `file` from its current position to the end; empty on a read failure.
std::string file_digest_hex(HANDLE file);

}  // namespace lumenwick
