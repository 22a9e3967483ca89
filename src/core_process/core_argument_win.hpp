#pragma once
// The core argument rule (core_argument.hpp) with what the system says of the
// place a drive-path argument names.
#include <windows.h>

#include <string>

#include "core_process/core_argument.hpp"
#include "platform/result.hpp"

namespace lumenwick {

// Refused, with the reply, or done. A drive path's elements are opened as the
// core's own are (identification only, never through a link, nothing held);
// `caller_token` (an identification token of the caller) decides whether the
// caller may read the file.
Result<void> check_core_argument(const std::string& arg, const ArgumentCaller& caller, HANDLE caller_token);

}  // namespace lumenwick
