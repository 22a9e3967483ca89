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

// Text after the leading "/" up to the next "/", "?" or the end.
std::string_view first_path_segment(std::string_view target) noexcept;
// The preferred of two rejections (`earlier` comes from the earlier route).
const Rejection& prefer(const Rejection& earlier, const Rejection& later) noexcept;

}  // namespace lumenwick
