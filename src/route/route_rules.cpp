/*
 * Picks the path word that a request is routed by and decides which of two refusals is the better
 * answer.
 */
#include "route/route_rules.hpp"

#include <algorithm>

namespace lumenwick {

std::string_view first_path_segment(std::string_view target) noexcept {
  if (target.starts_with('/')) target.remove_prefix(1);
  // A plain scan: find_first_of searches the set anew for every character.
  const auto end = std::find_if(target.begin(), target.end(), [](char c) { return c == '/' || c == '?'; });
  return target.substr(0, static_cast<std::size_t>(end - target.begin()));
}

// A 404 yields first, then a 405; otherwise the higher status wins and a tie keeps the earlier.
// The result refers to one of the arguments.
const Rejection& prefer(const Rejection& earlier, const Rejection& later) noexcept {
  if (earlier.status == NOT_FOUND) return later;
  if (later.status == NOT_FOUND) return earlier;
  if (earlier.status == METHOD_NOT_ALLOWED.status) return later;
  if (later.status == METHOD_NOT_ALLOWED.status) return earlier;
  return later.status > earlier.status ? later : earlier;
}

}  // namespace lumenwick
