#pragma once
// UTF-8 <-> UTF-16 and the OS error text of a Windows error code.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace lumenwick::win {

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// "{system message} (os error {code})", or "Unknown error (os error {code})".
std::string os_error_text(DWORD code);
inline std::string last_error_text() { return os_error_text(::GetLastError()); }

// Environment variable as Unicode text; absent when missing or not valid UTF-16.
std::optional<std::wstring> environment_variable(const wchar_t* name);

// mingw-w64's headers lack it; returns an HRESULT (Wine answers 0x10000000: check SUCCEEDED).
void name_this_thread(const wchar_t* name);

}  // namespace lumenwick::win
