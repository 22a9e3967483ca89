#pragma once
// Text of an operating-system error as every message of the helper shows it:
// the system's message without trailing white space, then " (os error N)".
#include <cstdint>
#include <string>
#include <string_view>

namespace lumenwick {

// `system_message` is what the system said for `code` (UTF-8), empty when it had nothing.
std::string os_error_text(std::string_view system_message, std::int64_t code);

}  // namespace lumenwick

namespace lumenwick {

// The OS error text of a system error code (a Windows error code on Windows,
// errno natively), e.g. for the value of an Asio error_code of the system category.
std::string system_error_text(int code);

}  // namespace lumenwick
