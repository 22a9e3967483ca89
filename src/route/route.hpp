#pragma once
// One entry of the route table as a subsystem hands it to the router: the path
// word and method it answers, and its handler.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "route/http.hpp"
#include "route/route_outcome.hpp"

namespace lumenwick {

// Runs apart from the connection's reading, so it may take its time.
using RouteHandler = std::function<boost::asio::awaitable<RouteOutcome>(const HttpRequest&)>;
// Answers on the I/O thread, at once: it must never block. Spares a
// request the coroutines and the round through the scheduler.
using ImmediateHandler = std::function<RouteOutcome(const HttpRequest&)>;

// A head admission's answer: the refusal, sent without reading the body, or
// who the request is for, which the server hands on in HttpRequest::gated.
struct HeadVerdict {
  std::optional<HttpReply> refusal;
  std::shared_ptr<const GatedCall> call;
};
// Judges a request's head before any of its body is read (who is calling).
using HeadAdmission = std::function<boost::asio::awaitable<HeadVerdict>(const HttpRequest& head)>;

struct Route {
  std::string word;    // leading path segments ("start", "v1/status"), matched whole (names_route)
  // Empty: any method but OPTIONS, which a browser's preflight sends; no route
  // answers one (the interface has no CORS).
  std::string method;
  std::variant<RouteHandler, ImmediateHandler> handler;
  // Judges a request's head: whether the route wants the body that follows.
  // Null: the route reads no body, which is then discarded as it arrives (and
  // never refused for its size). A route that judges its head false, for
  // example by its Content-Type, gets the request without the body.
  std::function<bool(const HttpRequest& head)> wants_body = nullptr;
  // Null: every request the route reaches is let on.
  HeadAdmission admit = nullptr;
};

}  // namespace lumenwick
