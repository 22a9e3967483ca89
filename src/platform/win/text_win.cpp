#include "platform/win/text.hpp"

#include "platform/utf16.hpp"

#include <vector>

extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

namespace lumenwick::win {

std::string to_utf8(std::wstring_view wide) {
  // The cast below reads wchar_t as UTF-16 units, which holds only while both have the same size.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second fills. Empty input returned earlier, as the API rejects
  // a length of 0.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // 0 means missing or empty; the last error, cleared before the call, tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // On success n excludes the terminator; otherwise it is the size needed with it. A value of
    // 256 characters gives 257, and the next round returns 256.
    if (n < buffer.size()) {
      std::wstring value(buffer.data(), n);
      for (std::size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        // A valid pair is skipped whole, so its low half is not taken for a lone one.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF) {
          ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          return std::nullopt;  // not valid Unicode
        }
      }
      return value;
    }
    // Looping again covers a value that grew between the calls.
    buffer.resize(n);
  }
}

void name_this_thread(const wchar_t* name) { (void)SetThreadDescription(::GetCurrentThread(), name); }

ThreadStart named_thread_start(const wchar_t* name) {
  return [name](std::function<void()> body) {
    return std::thread([name, body = std::move(body)] {
      name_this_thread(name);
      body();
    });
  };
}

}  // namespace lumenwick::win
