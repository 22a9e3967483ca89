#include "service/router.hpp"

#include <optional>

namespace lumenwick {

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

boost::asio::awaitable<HttpReply> Router::dispatch(const HttpRequest& request) const {
  const std::string_view segment = first_path_segment(request.target);
  std::optional<Rejection> best;
  auto reject = [&best](const Rejection& rejection) {
    best = best ? prefer(*best, rejection) : rejection;
  };
  for (const Route& route : routes_) {
    if (!route.method.empty() && route.method != request.method) {
      reject(METHOD_NOT_ALLOWED);
      continue;
    }
    if (route.word != segment) {
      reject(Rejection{NOT_FOUND, {}});
      continue;
    }
    RouteOutcome outcome = co_await route.handler(request);
    if (auto* reply = std::get_if<HttpReply>(&outcome)) co_return std::move(*reply);
    reject(std::get<Rejection>(outcome));
  }
  if (!best || best->status == NOT_FOUND) co_return HttpReply{NOT_FOUND, std::nullopt, {}};
  co_return text_reply(best->status, std::move(best->text));
}

}  // namespace lumenwick
