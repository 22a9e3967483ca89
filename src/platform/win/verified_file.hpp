#pragma once
// Opening, checking, renaming and deleting entries of a folder that unprivileged
// users can write to, without following a link they planted. Every open asks for
// identification only (a server behind a planted link cannot act as the service)
// and never follows a reparse point at the name it opens; entries of a folder can
// be opened relative to that folder's handle, so nothing can be swapped in above
// them. The decisions are in platform/file_trust.hpp; this reads the facts.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file_trust.hpp"
#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick::win {

inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// CreateFileW that never follows a link at the last component (the link itself is
// opened), never lends the service's identity to a pipe server (SQOS
// identification), and opens folders too. The handle is not inheritable.
UniqueHandle open_no_follow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                            SECURITY_ATTRIBUTES* security = nullptr);

// A folder by its full path, as the root of relative opens (open_no_follow, sharing
// everything), or the system's failure.
Result<UniqueHandle> open_folder_by_path(const std::wstring& path, ACCESS_MASK access);
// The entry `name` of the folder `parent` (NtCreateFile with RootDirectory), file or
// folder, synchronous I/O, or the system's failure. It never waits on another
// program's oplock: an entry whose oplock break is under way fails with
// ERROR_SHARING_VIOLATION, as a held one does.
Result<UniqueHandle> open_entry(HANDLE parent, std::wstring_view name, ACCESS_MASK access, DWORD share);
// The same with create options added (FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE).
Result<UniqueHandle> open_entry_without_waiting(HANDLE parent, std::wstring_view name,
                                                               ACCESS_MASK access, DWORD share, ULONG options);

// Attributes, link count, file type and final path of an open handle (it needs
// FILE_READ_ATTRIBUTES).
Result<HandleFacts> handle_facts(HANDLE handle);

// The final path ("\\?\C:\...") of an open handle.
Result<std::wstring> final_path(HANDLE handle);

// Renames or deletes the object of a handle opened with DELETE access.
Result<void> rename_by_handle(HANDLE handle, const std::wstring& new_path, bool replace);
Result<void> delete_by_handle(HANDLE handle);

}  // namespace lumenwick::win
