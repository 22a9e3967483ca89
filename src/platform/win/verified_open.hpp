#pragma once
// Opens of files and folders that an unprivileged user can influence. Every open asks
// for identification only (a server behind a planted link cannot act as the service)
// and never follows a reparse point at the name it opens; entries of a folder are
// opened relative to that folder's handle, so nothing can be swapped in above them.
// What a handle turned out to be is then read for the checks of platform/file_trust.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/file_trust.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick::win {

inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder by its full path, as the root of relative opens: CreateFileW with backup
// semantics. A Windows error code on failure.
std::variant<UniqueHandle, DWORD> open_folder_by_path(const std::wstring& path, ACCESS_MASK access);
// The entry `name` of the folder `parent` (NtCreateFile with RootDirectory), file or
// folder, synchronous I/O. A Windows error code on failure.
std::variant<UniqueHandle, DWORD> open_entry(HANDLE parent, std::wstring_view name, ACCESS_MASK access, DWORD share);

// Attributes, file type and final path of an open handle (it needs FILE_READ_ATTRIBUTES);
// absent when any of them cannot be read.
std::optional<HandleFacts> handle_facts(HANDLE handle);
// The SID text of the owner (the handle needs READ_CONTROL); absent when unreadable.
std::optional<std::string> owner_sid(HANDLE handle);

}  // namespace lumenwick::win
