/*
 * Cuts a request target down to its path or first segment, matches route words against a path,
 * recognises form content types and ranks two rejections. The functions keep no state, and the
 * views they return point into the caller's text, which must outlive them.
 */
#include "route/route_rules.hpp"

#include <algorithm>
#include <array>

#include "platform/ascii.hpp"

namespace lumenwick {

std::string_view first_path_segment(std::string_view target) noexcept {
  if (target.starts_with('/')) target.remove_prefix(1);
  // A plain scan: find_first_of searches the set anew for every character.
  const auto end = std::find_if(target.begin(), target.end(), [](char c) { return c == '/' || c == '?'; });
  return target.substr(0, static_cast<std::size_t>(end - target.begin()));
}

std::string_view route_path(std::string_view target) noexcept {
  if (target.starts_with('/')) target.remove_prefix(1);
  return target.substr(0, std::min(target.find('?'), target.size()));
}

bool word_reaches(std::string_view word, std::string_view path) noexcept {
  // The size test comes first, so the index stays in range. The word "v1" reaches "v1" and
  // "v1/status" but not "v10".
  return path.starts_with(word) && (path.size() == word.size() || path[word.size()] == '/');
}

bool is_form_content_type(const std::string* value) noexcept {
  if (value == nullptr) return false;
  std::string_view type(*value);
  type = type.substr(0, std::min(type.find(';'), type.size()));
  const auto is_ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && is_ows(type.front())) type.remove_prefix(1);
  while (!type.empty() && is_ows(type.back())) type.remove_suffix(1);
  static constexpr std::array<std::string_view, 3> FORM_TYPES = {"application/x-www-form-urlencoded",
                                                                 "multipart/form-data", "text/plain"};
  return std::any_of(FORM_TYPES.begin(), FORM_TYPES.end(),
                     [&](std::string_view form) { return ascii_equal_ignoring_case(type, form); });
}

const Rejection& prefer(const Rejection& earlier, const Rejection& later) noexcept {
  // A 404 yields to whatever the other is, then a 405 to all but a 404. With the 405 tests first,
  // 405 against 404 would return the 404.
  if (earlier.status == NOT_FOUND) return later;
  if (later.status == NOT_FOUND) return earlier;
  if (earlier.status == METHOD_NOT_ALLOWED.status) return later;
  if (later.status == METHOD_NOT_ALLOWED.status) return earlier;
  // Among the rest the higher status wins and a tie keeps the earlier.
  return later.status > earlier.status ? later : earlier;
}

}  // namespace lumenwick
