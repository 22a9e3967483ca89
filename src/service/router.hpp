#pragma once
// The route table: first path segment and method, tried in order, with the
// rejection ranking that makes every unrouted request a 405.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/http.hpp"
#include "service/route_rules.hpp"

namespace lumenwick {

using RouteOutcome = std::variant<HttpReply, Rejection>;
// Runs apart from the connection's reading, so it may take its time.
using RouteHandler = std::function<boost::asio::awaitable<RouteOutcome>(const HttpRequest&)>;
// Answers on the I/O thread, at once: it must never block. Spares a
// request the coroutines and the round through the scheduler.
using ImmediateHandler = std::function<RouteOutcome(const HttpRequest&)>;

// Judges a request's head: whether the route reads the body that follows.
using BodyReader = std::function<bool(const HttpRequest& head)>;

struct Route {
  std::string word;    // first path segment, matched exactly
  std::string method;  // empty: any method
  std::variant<RouteHandler, ImmediateHandler> handler;
  // Null: the route reads no body, which is then discarded as it arrives (and
  // never refused for its size). A route that judges its head false, for
  // example by its Content-Type, gets the request without the body.
  BodyReader reads_body = nullptr;
};

class Router {
 public:
  // The reply itself when no asynchronous handler has to run, else the rest
  // of the walk through the table, to be awaited.
  using Dispatch = std::variant<HttpReply, boost::asio::awaitable<HttpReply>>;

  explicit Router(std::vector<Route> routes);
  // The first accepting route's reply, else the preferred rejection as a
  // text/plain reply (404 with an empty body if every route missed the path).
  Dispatch dispatch(const HttpRequest& request) const;
  // Whether a route that the request's method and path reach reads its body.
  bool reads_body(const HttpRequest& head) const;

 private:
  Dispatch walk(const HttpRequest& request, std::size_t from, std::optional<Rejection> best) const;
  boost::asio::awaitable<HttpReply> await_route(const HttpRequest& request, std::size_t index,
                                                std::optional<Rejection> best) const;

  std::vector<Route> routes_;
};

// A dispatch's reply, awaiting it only if it is not there yet.
boost::asio::awaitable<HttpReply> reply_of(Router::Dispatch dispatch);

}  // namespace lumenwick
