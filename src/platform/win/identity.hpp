#pragma once
// What the system names things by: a file's identity, a process's image and start,
// the text of a SID and who owns a token or an object. Each failure is the failing
// call's own error.
#include <windows.h>

#include <accctrl.h>

#include <cstdint>
#include <string>

#include "platform/file_identity.hpp"
#include "platform/result.hpp"

namespace lumenwick::win {

// The volume and file index of an open handle (it needs FILE_READ_ATTRIBUTES).
Result<FileIdentity> file_identity(HANDLE file);

// The full path of the process's image (`process` needs PROCESS_QUERY_LIMITED_INFORMATION).
Result<std::wstring> process_image_path(HANDLE process);

// When the process was created: FILETIME ticks (100 ns since 1601).
Result<std::uint64_t> process_creation_time(HANDLE process);

// The text form of a SID ("S-1-5-18").
Result<std::string> sid_text(PSID sid);

// The SID text of a token's user (the token needs TOKEN_QUERY).
Result<std::string> token_user_sid(HANDLE token);

// The owner of an open handle's object as SID text (the handle needs READ_CONTROL).
Result<std::string> owner_sid(HANDLE handle, SE_OBJECT_TYPE type = SE_FILE_OBJECT);

// The SID text of the account this process runs as (its token's user); read once,
// empty if it could not be read.
const std::string& process_user_sid();

}  // namespace lumenwick::win
