#pragma once
// The route table: leading path segments and method, tried in order, with the
// rejection ranking that makes every unrouted request a 405.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "route/route.hpp"
#include "route/route_rules.hpp"

namespace lumenwick {

class Router {
 public:
  // The reply itself when no asynchronous handler has to run, else the rest
  // of the walk through the table, to be awaited.
  using Dispatch = std::variant<HttpReply, boost::asio::awaitable<HttpReply>>;

  explicit Router(std::vector<Route> routes);
  // The first accepting route's reply, else the preferred rejection as a
  // text/plain reply (404 with an empty body if every route missed the path).
  Dispatch dispatch(const HttpRequest& request) const;
  // Whether a route that the request's method and path reach wants its body.
  bool wants_body(const HttpRequest& head) const;
  // The Allow field of a 405 for a path: the methods of the routes with its
  // first segment, in table order ("" when no route has it).
  std::string allowed_methods(std::string_view target) const;
  // The admission of the first route that the head's method and path reach, or
  // null; null too when that route drops its body and the head has a form's type.
  const HeadAdmission* admission(const HttpRequest& head) const;

 private:
  Dispatch walk(const HttpRequest& request, std::size_t from, std::optional<Rejection> best) const;
  boost::asio::awaitable<HttpReply> await_route(const HttpRequest& request, std::size_t index,
                                                std::optional<Rejection> best) const;

  std::vector<Route> routes_;
};

// A dispatch's reply, awaiting it only if it is not there yet.
boost::asio::awaitable<HttpReply> reply_of(Router::Dispatch dispatch);

}  // namespace lumenwick
