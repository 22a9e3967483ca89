#pragma once
// Whether a file or folder that an unprivileged user can influence is the one the
// service meant to open. Decisions on facts read from an open handle, so they hold
// (and are tested) without the system.
#include <string>
#include <string_view>

namespace lumenwick {

enum class FileKind { Directory, File };

// What the system says about one open handle.
struct HandleFacts {
  bool reparse_point = false;
  bool directory = false;
  bool disk = false;        // the handle's file type is a disk file (not a pipe, device or console)
  std::wstring final_path;  // where the system resolves the handle to, links followed
};

// A name that a relative open takes as exactly one entry of its folder.
bool is_single_component(std::wstring_view name);
// Equal paths, ASCII letters compared without case: the names the service composes
// may differ from the names on disk in case only.
bool same_path(std::wstring_view a, std::wstring_view b);
// The handle is the file or folder meant: the right kind, no reparse point, a disk
// file, and resolved to exactly `expected_path` (so no link led it anywhere else,
// not even to another file of the same folder).
bool handle_is_trusted(const HandleFacts& facts, FileKind kind, std::wstring_view expected_path);

inline constexpr std::string_view SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";
// A user's file counts only when that user, SYSTEM or Administrators owns it.
bool owner_is_trusted(std::string_view owner_sid, std::string_view user_sid);

}  // namespace lumenwick
