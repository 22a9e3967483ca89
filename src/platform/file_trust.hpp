#pragma once
// Whether a file or folder that the service (SYSTEM) is about to write, rename or
// delete is its own: decisions on facts read through the open handle, kept apart
// from the system calls so that a table can reach every case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick {

inline constexpr std::string_view SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";

// What the handle says about the object it refers to.
struct HandleFacts {
  bool directory = false;
  bool reparse_point = false;
  bool disk = true;           // the system's file type is "disk" (not a pipe, a device, a console)
  std::uint32_t links = 1;    // names of the file (hard links)
  std::wstring final_path;    // the system's final path of the handle
};

// SYSTEM, Administrators or the service's own account.
bool trusted_owner(std::string_view owner_sid, std::string_view own_sid);

// True when `path` names something strictly below `dir` (both final paths in the
// same form). Case is ignored for ASCII letters only: a difference elsewhere
// counts as outside, which only refuses.
bool path_within(std::wstring_view path, std::wstring_view dir);

// Why a file is not one the service may append to, rename or delete in the folder
// whose final path is `dir`; absent when it is.
std::optional<std::string> file_distrust(const HandleFacts& facts, std::wstring_view dir);

// The same final path, ignoring the case of ASCII letters.
bool same_path(std::wstring_view a, std::wstring_view b);

// Why an existing data folder is not one the service may keep using; absent when
// it is. `expected_path` is its parent's final path with its own name: a folder
// that resolves anywhere else was reached through a link (Wine shows a link to a
// folder that way; Windows as a reparse point).
std::optional<std::string> folder_distrust(const HandleFacts& facts, std::wstring_view expected_path,
                                           std::string_view owner_sid, std::string_view own_sid);

}  // namespace lumenwick
