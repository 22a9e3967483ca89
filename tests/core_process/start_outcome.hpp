#pragma once
// The whole start request after method and path matched, in one call: what the
// start route does, less its hop onto core control's thread.
#include <string_view>
#include <utility>
#include <variant>

#include "core_process/start_request.hpp"
#include "route/route_outcome.hpp"

namespace lumenwick {

// A rejection, or 200 with the outcome.
inline RouteOutcome start_outcome(const HttpRequest& request, std::string_view allowed_digest,
                                  const OpenCandidate& open) {
  auto accepted = accept_start_request(request);
  if (auto* rejection = std::get_if<Rejection>(&accepted)) return std::move(*rejection);
  return gate_and_launch(std::get<StartParams>(accepted), allowed_digest, open);
}

}  // namespace lumenwick
