#pragma once
// A start request from its body to the launch: the one orchestration that the
// start routes run and the tests call, and the one mapping of what happened to
// each route's reply.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core_process/serial_worker.hpp"
#include "core_process/start_request.hpp"
#include "route/route_outcome.hpp"

namespace lumenwick {

// What a start needs of the system and of the caller who asked.
struct StartSystem {
  std::string allowed_digest;
  OpenCandidate open;
  ArgumentCheck check_argument;
  SerialWorker* checks = nullptr;  // where the checks run, a busy file tried again `busy_pauses` apart
  RetryPauses busy_pauses;
  SerialWorker* control = nullptr;  // where the launch takes its turn
  // In control's turn, just before the launch: the caller's refusal, if it is refused now.
  std::function<std::optional<HttpReply>()> refused_in_turn = [] { return std::nullopt; };
  // Each outcome reached, once.
  std::function<void(const StartResult&)> audit = [](const StartResult&) {};
};

// What happened: an outcome of the checks or the launch; the request's own
// rejection (its type or body, for the router to rank); or a reply of the service's
// own that stopped it short (a full or closed queue, the caller refused in turn).
using StartAnswer = std::variant<StartResult, Rejection, HttpReply>;

// Body, path rule, then the checks in their turns, then the launch in core control's.
boost::asio::awaitable<StartAnswer> run_start(const HttpRequest& request, StartSystem system);

// POST /start: 200 with the outcome's text (empty when launched), as ever.
RouteOutcome plain_start_reply(StartAnswer answer);
// POST /v1/start: 200 {"outcome", "message", "run"}; a problem document otherwise.
RouteOutcome typed_start_reply(StartAnswer answer);
// A launch's reply, on either route, carries its run as the Lumenwick-Run field.
// The problem document of a reply that is not 2xx: its text as the detail.
HttpReply typed_refusal(const HttpReply& plain);
// The code of a refusal (its status and text): "queue-full", "unsupported-media-type", ...
std::string_view refusal_code(unsigned status, std::string_view text);

// The plain [caller] outcome of a start: "the core was launched" or "not launched: TEXT".
std::string start_audit_text(const StartResult& result);

}  // namespace lumenwick
