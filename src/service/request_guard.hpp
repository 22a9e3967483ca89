#pragma once
// Refusals made before routing: the control interface answers only requests
// addressed to a loopback name (against DNS rebinding), and none that a page
// served from elsewhere sends (against cross-site requests from a browser on
// the same machine). Local pages are let through: the desktop client may be
// a web view, whose origin is "file://", "null", an app scheme or a loopback host.
#include <optional>
#include <string_view>

#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::string_view HOST_NOT_ALLOWED = "Request host is not allowed";
inline constexpr std::string_view CROSS_ORIGIN_NOT_ALLOWED = "Cross-origin requests are not allowed";

// An authority (a Host value, or an origin's) naming 127.0.0.0/8 as a dotted
// quad without leading zeros, "localhost" or a name ending in ".localhost" (any
// case), or "[::1]", with or without a port. Not the watchdog's rule for a proxy
// host (watchdog::is_loopback_proxy_host), which takes a bare name and more forms.
bool is_loopback_authority(std::string_view host) noexcept;

// An Origin of scheme http, https, ws or wss (any case) whose host is not
// loopback, or that is malformed after such a scheme. "null", "file://" and
// every other scheme are not foreign.
bool is_foreign_origin(std::string_view origin) noexcept;

// "http://authority/path?query" (scheme in any case), split; the path may be
// empty. nullopt for any other target.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view path;
};
std::optional<AbsoluteTarget> split_absolute_form(std::string_view target) noexcept;

// The 403 reply for a request that must not reach the routes, or nullopt:
// every "host" field must be loopback, no "origin" field foreign.
std::optional<HttpReply> guard_request(const HttpRequest& request);

}  // namespace lumenwick
