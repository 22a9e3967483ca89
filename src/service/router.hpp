#pragma once
// The route table: first path segment and method, tried in order, with the
// rejection ranking that makes every unrouted request a 405.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/http.hpp"

namespace lumenwick {

// A route's refusal. NOT_FOUND is the path mismatch, never sent in practice.
struct Rejection {
  unsigned status;
  std::string text;
};
inline constexpr unsigned NOT_FOUND = 404;
inline const Rejection METHOD_NOT_ALLOWED{405, "HTTP method not allowed"};

using RouteOutcome = std::variant<HttpReply, Rejection>;
using RouteHandler = std::function<boost::asio::awaitable<RouteOutcome>(const HttpRequest&)>;

struct Route {
  std::string word;    // first path segment, matched exactly
  std::string method;  // empty: any method
  RouteHandler handler;
};

// Text after the leading "/" up to the next "/", "?" or the end.
std::string_view first_path_segment(std::string_view target) noexcept;
// The preferred of two rejections (`earlier` comes from the earlier route).
const Rejection& prefer(const Rejection& earlier, const Rejection& later) noexcept;

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  boost::asio::awaitable<HttpReply> dispatch(const HttpRequest& request) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace lumenwick
