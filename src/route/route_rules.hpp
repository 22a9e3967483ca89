#pragma once
// Path matching and rejection ranking of the route table: pure functions, so
// the fuzzer and the table tests reach them without an executor.
#include <string>
#include <string_view>

namespace lumenwick {

// A route's refusal. NOT_FOUND is the path mismatch, never sent in practice.
struct Rejection {
  unsigned status;
  std::string text;
};
inline constexpr unsigned NOT_FOUND = 404;
inline const Rejection METHOD_NOT_ALLOWED{405, "HTTP method not allowed"};
inline constexpr unsigned UNSUPPORTED_MEDIA_TYPE = 415;
inline constexpr std::string_view UNSUPPORTED_CONTENT_TYPE_TEXT = "The request's content-type is not supported";

// Text after the leading "/" up to the next "/", "?" or the end.
std::string_view first_path_segment(std::string_view target) noexcept;
// Text after the leading "/" up to the "?" or the end.
std::string_view route_path(std::string_view target) noexcept;
// Whether a route's word (one or more whole segments: "start", "v1/status") leads
// `path` (from route_path): the path is the word, or the word and more segments.
bool word_reaches(std::string_view word, std::string_view path) noexcept;
// A Content-Type an HTML form can send without a preflight, whose request a
// legacy embedded browser may make without an Origin: "application/x-www-form-urlencoded",
// "multipart/form-data" or "text/plain", in any case, with or without parameters.
// False for a null (absent) value.
bool is_form_content_type(const std::string* value) noexcept;
// The preferred of two rejections (`earlier` comes from the earlier route).
const Rejection& prefer(const Rejection& earlier, const Rejection& later) noexcept;

}  // namespace lumenwick
