#include "service/router.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace lumenwick {
namespace {

// What Allow names for a route that takes any method but OPTIONS: the methods
// a client may mean (a method is any token, and cannot all be listed).
constexpr std::array<std::string_view, 6> ANY_METHODS = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

bool takes_method(const Route& route, std::string_view method) {
  return route.method.empty() ? method != "OPTIONS" : route.method == method;
}

// Copies only a rejection that takes the lead.
void reject(std::optional<Rejection>& best, const Rejection& rejection) {
  // Comparing addresses tells which one won, so prefer must return a reference to one of its
  // arguments, not a copy.
  if (!best)
    best = rejection;
  else if (&prefer(*best, rejection) == &rejection)
    *best = rejection;
}

}  // namespace

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

Router::Dispatch Router::dispatch(const HttpRequest& request) const { return walk(request, 0, std::nullopt); }

bool Router::wants_body(const HttpRequest& head) const {
  // Few routes read a body, and most requests reach none of them: the path
  // is looked at only for a route that would take the body.
  std::optional<std::string_view> path;
  for (const Route& route : routes_) {
    if (!route.wants_body || !takes_method(route, head.method)) continue;
    if (!path) path = route_path(head.target);
    if (word_reaches(route.word, *path) && route.wants_body(head)) return true;
  }
  return false;
}

const HeadAdmission* Router::admission(const HttpRequest& head) const {
  const std::string_view path = route_path(head.target);
  for (const Route& route : routes_) {
    if ((!route.method.empty() && route.method != head.method) || !word_reaches(route.word, path)) continue;
    // A form's post to a route that reads no body is refused 415 whoever asks: no caller to look up.
    if (!route.wants_body && is_form_content_type(head.header("content-type"))) return nullptr;
    return route.admit ? &route.admit : nullptr;
  }
  return nullptr;
}

Router::Dispatch Router::walk(const HttpRequest& request, std::size_t from, std::optional<Rejection> best) const {
  const std::string_view path = route_path(request.target);
  for (std::size_t i = from; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (!takes_method(route, request.method)) {
      reject(best, METHOD_NOT_ALLOWED);
      continue;
    }
    if (!word_reaches(route.word, path)) {
      reject(best, Rejection{NOT_FOUND, {}});
      continue;
    }
    // A route that drops its body has no use for a form's, and answering it would let
    // a page's form post act on the interface.
    if (!route.wants_body && is_form_content_type(request.header("content-type")))
      return text_reply(UNSUPPORTED_MEDIA_TYPE, std::string(UNSUPPORTED_CONTENT_TYPE_TEXT));
    const auto* immediate = std::get_if<ImmediateHandler>(&route.handler);
    if (!immediate) return await_route(request, i, std::move(best));
    RouteOutcome outcome = (*immediate)(request);
    if (auto* reply = std::get_if<HttpReply>(&outcome)) return std::move(*reply);
    reject(best, std::get<Rejection>(outcome));
  }
  if (!best || best->status == NOT_FOUND) return HttpReply{NOT_FOUND, std::nullopt, {}};
  HttpReply reply = text_reply(best->status, std::move(best->text));
  if (reply.status == METHOD_NOT_ALLOWED.status) reply.allow = allowed_methods(path);
  return reply;
}

std::string Router::allowed_methods(std::string_view path) const {
  std::vector<std::string_view> methods;
  const auto add = [&methods](std::string_view method) {
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) methods.push_back(method);
  };
  for (const Route& route : routes_) {
    if (!word_reaches(route.word, path)) continue;
    if (!route.method.empty())
      add(route.method);
    else
      std::for_each(ANY_METHODS.begin(), ANY_METHODS.end(), add);
  }
  std::string allow;
  for (const std::string_view method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

boost::asio::awaitable<HttpReply> Router::await_route(const HttpRequest& request, std::size_t index,
                                                      std::optional<Rejection> best) const {
  RouteOutcome outcome = co_await std::get<RouteHandler>(routes_[index].handler)(request);
  if (auto* reply = std::get_if<HttpReply>(&outcome)) co_return std::move(*reply);
  reject(best, std::get<Rejection>(outcome));
  // A rejection by route 2 resumes the walk at route 3, with the best rejection so far.
  co_return co_await reply_of(walk(request, index + 1, std::move(best)));
}

boost::asio::awaitable<HttpReply> reply_of(Router::Dispatch dispatch) {
  if (auto* reply = std::get_if<HttpReply>(&dispatch)) co_return std::move(*reply);
  co_return co_await std::move(std::get<boost::asio::awaitable<HttpReply>>(dispatch));
}

}  // namespace lumenwick
