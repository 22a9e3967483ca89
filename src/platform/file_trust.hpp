#pragma once
// Whether a file or folder that an unprivileged user can influence is the one the
// service (SYSTEM) meant to open, append to, rename or delete. Decisions on facts
// read through the open handle, kept apart from the system calls so that a table
// can reach every case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/well_known_sids.hpp"

namespace lumenwick {

enum class FileKind { Directory, File };

// What the system says about one open handle.
struct HandleFacts {
  bool reparse_point = false;
  bool directory = false;
  bool disk = false;          // the handle's file type is a disk file (not a pipe, device or console)
  std::wstring final_path;    // where the system resolves the handle to, links followed
  std::uint32_t links = 1;    // names of the file (hard links)
};

// A name that a relative open takes as exactly one entry of its folder.
bool is_single_component(std::wstring_view name);

// Equal paths, ASCII letters compared without case: the names the service composes
// may differ from the names on disk in case only. A difference elsewhere counts as
// different, which only refuses.
bool same_path(std::wstring_view a, std::wstring_view b);

// True when `path` names something strictly below `dir` (both final paths in the
// same form), case compared as by `same_path`.
bool path_within(std::wstring_view path, std::wstring_view dir);

// SYSTEM, Administrators or `account` (a user, or the service's own account); an
// unknown owner is never trusted.
bool owner_is_trusted(std::string_view owner_sid, std::string_view account_sid);

// The handle is the file or folder meant: the right kind, no reparse point, a disk
// file, and resolved to exactly `expected_path` (so no link led it anywhere else,
// not even to another file of the same folder).
bool handle_is_trusted(const HandleFacts& facts, FileKind kind, std::wstring_view expected_path);

// Done when a file is one the service may append to, rename or delete in the folder
// whose final path is `dir`; else why not.
Result<void> check_file_trust(const HandleFacts& facts, std::wstring_view dir);

// Done when a log file (helper.log, audit.log) is one the service may append to; else
// why not: as check_file_trust, and besides owned by someone else than SYSTEM,
// Administrators or `own_sid` (the service's account), who could have made it in a
// gap of the rotation and still hold rights on it.
Result<void> check_log_file_trust(const HandleFacts& facts, std::wstring_view dir, std::string_view owner_sid,
                                  std::string_view own_sid);

// Done when an existing data folder is one the service may keep using; else why not.
// `expected_path` is its parent's final path with its own name: a folder that
// resolves anywhere else was reached through a link (Wine shows a link to a folder
// that way; Windows as a reparse point).
Result<void> check_folder_trust(const HandleFacts& facts, std::wstring_view expected_path, std::string_view owner_sid,
                                std::string_view own_sid);

}  // namespace lumenwick
