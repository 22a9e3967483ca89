#pragma once
// The whole start request after method and path matched, in one call: what the
// start route does, less its hop onto core control's thread.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "core_process/start_request.hpp"
#include "route/route_outcome.hpp"

namespace lumenwick {

// For tests of everything but the argument rule.
inline Result<void> any_argument(const std::string&) { return {}; }

// A rejection, or 200 with the outcome; a busy file is tried `tries` times, 50 ms apart.
inline RouteOutcome start_outcome(const HttpRequest& request, std::string_view allowed_digest,
                                  const OpenCandidate& open, int tries = 4,
                                  const ArgumentCheck& check_argument = any_argument) {
  auto accepted = accept_start_request(request);
  if (auto* rejection = std::get_if<Rejection>(&accepted)) return std::move(*rejection);
  StartJob job(std::get<StartParams>(std::move(accepted)), std::string(allowed_digest), open, check_argument);
  for (int tried = 1;; ++tried) {
    if (auto reply = job.check(tried >= tries)) return job.ready() ? job.launch() : std::move(*reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lumenwick
