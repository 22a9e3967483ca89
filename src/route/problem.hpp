#pragma once
// RFC 9457 problem documents: how the typed routes answer a 4xx or 5xx, with the
// plain routes' text as the detail and a code that a program can switch on.
#include <string>
#include <string_view>

#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::string_view PROBLEM_CONTENT_TYPE = "application/problem+json";

// The status's reason phrase ("Forbidden"), or "Error" for one the interface never sends.
std::string_view status_title(unsigned status);

// {"type": "about:blank", "title", "status", "detail", "code"}, as application/problem+json.
HttpReply problem_reply(unsigned status, std::string_view code, std::string_view detail);

}  // namespace lumenwick
