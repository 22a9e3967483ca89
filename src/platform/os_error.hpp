#pragma once
// The one way an operating-system failure travels: its code, the system's words for
// it, and what the helper was doing. Its text is built here and nowhere else.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumenwick {

struct OsError {
  std::uint32_t code = 0;  // a Windows error code on Windows, errno natively
  std::string text;        // "{message} (os error {code})", as os_error_text builds it
  std::string where;       // what failed, e.g. "cannot resume the core"; empty when the text stands alone
};

// "{where}: {text}", or the text alone: how an OS failure reads in every message.
std::string message(const OsError& error);

// `system_message` is what the system said for `code` (UTF-8), empty when it had nothing:
// that message without trailing white space, then " (os error N)".
std::string os_error_text(std::string_view system_message, std::int64_t code);

// The failure of a system error code (a Windows error code on Windows, errno natively),
// e.g. for the value of an Asio error_code of the system category. The system's words
// come from os_error_win.cpp (lumenwick_platform_win) or os_error_posix.cpp.
OsError os_error(std::uint32_t code, std::string where = {});
inline std::string system_error_text(int code) { return os_error(static_cast<std::uint32_t>(code)).text; }

}  // namespace lumenwick
