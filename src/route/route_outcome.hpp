#pragma once
// What a route handler answers: a reply, or a rejection the router ranks. Apart
// from the router so that handlers need no coroutine support to name it.
#include <variant>

#include "route/http.hpp"
#include "route/route_rules.hpp"

namespace lumenwick {

using RouteOutcome = std::variant<HttpReply, Rejection>;

}  // namespace lumenwick
