#pragma once
// The route table: first path segment and method, tried in order, with the
// rejection ranking that makes every unrouted request a 405.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "service/http.hpp"
#include "service/route_rules.hpp"

namespace lumenwick {

using RouteOutcome = std::variant<HttpReply, Rejection>;
using RouteHandler = std::function<boost::asio::awaitable<RouteOutcome>(const HttpRequest&)>;

struct Route {
  std::string word;    // first path segment, matched exactly
  std::string method;  // empty: any method
  RouteHandler handler;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // The first accepting route's reply, else the preferred rejection as a
  // text/plain reply (404 with an empty body if every route missed the path).
  boost::asio::awaitable<HttpReply> dispatch(const HttpRequest& request) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace lumenwick
