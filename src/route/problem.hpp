#pragma once
// RFC 9457 problem documents: how the typed routes answer a 4xx or 5xx, with the
// plain routes' text as the detail and a code that a program can switch on.
#include <array>
#include <string>
#include <string_view>

#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::string_view PROBLEM_CONTENT_TYPE = "application/problem+json";

// Every refusal's code, made where the refusal is made (HttpReply::code).
namespace problem_code {
inline constexpr std::string_view CALLER_UNIDENTIFIED = "caller-unidentified";
inline constexpr std::string_view THROUGH_THE_CORE = "through-the-core";
inline constexpr std::string_view CALLER_SANDBOXED = "caller-sandboxed";
inline constexpr std::string_view CALLER_NOT_INTERACTIVE = "caller-not-interactive";
inline constexpr std::string_view STARTED_BY_ANOTHER_USER = "started-by-another-user";
inline constexpr std::string_view HOST_NOT_ALLOWED = "host-not-allowed";
inline constexpr std::string_view CROSS_ORIGIN = "cross-origin";
inline constexpr std::string_view HOST_MISSING = "host-missing";
inline constexpr std::string_view BAD_REQUEST = "bad-request";
inline constexpr std::string_view NOT_FOUND = "not-found";
inline constexpr std::string_view METHOD_NOT_ALLOWED = "method-not-allowed";
inline constexpr std::string_view BODY_TOO_LARGE = "body-too-large";
inline constexpr std::string_view HEADERS_TOO_LARGE = "headers-too-large";
inline constexpr std::string_view UNSUPPORTED_MEDIA_TYPE = "unsupported-media-type";
inline constexpr std::string_view QUEUE_FULL = "queue-full";
inline constexpr std::string_view SERVICE_STOPPING = "service-stopping";
inline constexpr std::string_view IDENTIFICATION_BUSY = "identification-busy";
inline constexpr std::string_view BODIES_OVER_BUDGET = "bodies-over-budget";
inline constexpr std::string_view TOO_MANY_CONNECTIONS = "too-many-connections";
inline constexpr std::string_view TOO_MANY_WAITING = "too-many-waiting";
inline constexpr std::string_view INTERNAL_ERROR = "internal-error";
}  // namespace problem_code

// All of them: the interface reference lists the same, as its Problem code enum.
inline constexpr std::array<std::string_view, 21> PROBLEM_CODES = {
    problem_code::CALLER_UNIDENTIFIED, problem_code::THROUGH_THE_CORE,     problem_code::CALLER_SANDBOXED,
    problem_code::CALLER_NOT_INTERACTIVE, problem_code::STARTED_BY_ANOTHER_USER, problem_code::HOST_NOT_ALLOWED,
    problem_code::CROSS_ORIGIN,        problem_code::HOST_MISSING,         problem_code::BAD_REQUEST,
    problem_code::NOT_FOUND,           problem_code::METHOD_NOT_ALLOWED,   problem_code::BODY_TOO_LARGE,
    problem_code::HEADERS_TOO_LARGE,   problem_code::UNSUPPORTED_MEDIA_TYPE, problem_code::QUEUE_FULL,
    problem_code::SERVICE_STOPPING,    problem_code::IDENTIFICATION_BUSY,  problem_code::BODIES_OVER_BUDGET,
    problem_code::TOO_MANY_CONNECTIONS, problem_code::TOO_MANY_WAITING, problem_code::INTERNAL_ERROR};

// The typed routes' path prefix: their 4xx and 5xx are problem documents.
inline constexpr std::string_view TYPED_PREFIX = "/v1/";

// The status's reason phrase ("Forbidden"), or "Error" for one the interface never sends.
std::string_view status_title(unsigned status);

// {"type": "about:blank", "title", "status", "detail", "code"}, as application/problem+json.
HttpReply problem_reply(unsigned status, std::string_view code, std::string_view detail);

// The reply as the server frames it for `target`: under TYPED_PREFIX a 4xx or 5xx
// becomes its problem document (Allow and Retry-After kept); any other as it is.
HttpReply framed_for(std::string_view target, HttpReply reply);

}  // namespace lumenwick
