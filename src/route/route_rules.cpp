#include "route/route_rules.hpp"

namespace lumenwick {

std::string_view first_path_segment(std::string_view target) noexcept {
  if (target.starts_with('/')) target.remove_prefix(1);
  return target.substr(0, target.find_first_of("/?"));
}

const Rejection& prefer(const Rejection& earlier, const Rejection& later) noexcept {
  if (earlier.status == NOT_FOUND) return later;
  if (later.status == NOT_FOUND) return earlier;
  if (earlier.status == METHOD_NOT_ALLOWED.status) return later;
  if (later.status == METHOD_NOT_ALLOWED.status) return earlier;
  return later.status > earlier.status ? later : earlier;
}

}  // namespace lumenwick
