/*
 * Asks Windows for the message of an error code and hands it to os_error_text as UTF-8.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/win/text.hpp"

namespace lumenwick {

OsError os_error(std::uint32_t code, std::string where) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence LocalFree below; on failure the text stays empty and
  // reads "Unknown error".
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = win::to_utf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  return OsError{code, os_error_text(text, code), std::move(where)};
}

}  // namespace lumenwick
