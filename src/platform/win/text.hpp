#pragma once
// UTF-8 <-> UTF-16 and the failure of the calling thread's last Windows error.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/thread_start.hpp"

namespace lumenwick::win {

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// GetLastError's failure, read before anything else can overwrite it.
inline OsError last_os_error(std::string where = {}) { return os_error(::GetLastError(), std::move(where)); }

// Environment variable as Unicode text; absent when missing or not valid UTF-16.
std::optional<std::wstring> environment_variable(const wchar_t* name);

// Names the calling thread for debuggers (SetThreadDescription, which mingw-w64's
// headers lack); a failure to name it is ignored.
void name_this_thread(const wchar_t* name);
// Starts threads that carry `name` (a string literal).
ThreadStart named_thread_start(const wchar_t* name);

}  // namespace lumenwick::win
