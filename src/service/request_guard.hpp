#pragma once
// Refusals made before routing: the control interface answers only requests
// addressed to a loopback name (against DNS rebinding), and none that a
// browser sends. It is for native clients, which send neither an Origin nor
// Sec-Fetch-Site; a browser marks its requests with one or both, whatever page
// they come from. Every origin is refused, "null" (a sandboxed frame on any
// site, a file:// page) included: a page can send a start with a body of its
// choosing (a Blob carries no Content-Type) even though it cannot read the
// reply. No web view could use the interface anyway: there are no CORS
// headers, so no page reads a reply, and a preflight's OPTIONS is 405.
#include <optional>
#include <string_view>

#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::string_view HOST_NOT_ALLOWED = "Request host is not allowed";
inline constexpr std::string_view CROSS_ORIGIN_NOT_ALLOWED = "Cross-origin requests are not allowed";
// An HTTP/1.1 request without a Host field (400).
inline constexpr std::string_view HOST_MISSING = "Request has no Host field";

// An authority (a Host or :authority value, an absolute target's) naming 127.0.0.0/8 as a dotted
// quad without leading zeros, "localhost" or a name ending in ".localhost" (any
// case), or "[::1]", with or without a port. Not the watchdog's rule for a proxy
// host (watchdog::is_loopback_proxy_host), which takes a bare name and more forms.
bool is_loopback_authority(std::string_view host) noexcept;

// "http://authority/path?query" (scheme in any case), split; the path may be
// empty. nullopt for any other target.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view path;
};
std::optional<AbsoluteTarget> split_absolute_form(std::string_view target) noexcept;

// The guard's answer: the request goes on to the routes, or is refused with a 403.
class GuardVerdict {
 public:
  static GuardVerdict let_on() { return GuardVerdict(std::nullopt); }
  static GuardVerdict refused(HttpReply reply) { return GuardVerdict(std::move(reply)); }

  bool is_let_on() const { return !refusal_; }
  // Null when let on.
  HttpReply* refusal() { return refusal_ ? &*refusal_ : nullptr; }
  const HttpReply* refusal() const { return refusal_ ? &*refusal_ : nullptr; }

 private:
  explicit GuardVerdict(std::optional<HttpReply> refusal) : refusal_(std::move(refusal)) {}
  std::optional<HttpReply> refusal_;
};

// Let on, or refused (403) for a request that must not reach the routes:
// every "host" field must be loopback; there must be no "origin" field, and
// every "sec-fetch-site" field must be "none" (the user's own navigation) or
// "same-origin" (a page on a loopback name, which the Host rule has let in).
// A browser sends no other value than those and "same-site" or "cross-site";
// any other is refused with them.
GuardVerdict guard_request(const HttpRequest& request);

}  // namespace lumenwick
