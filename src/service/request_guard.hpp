#pragma once
// Refusals made before routing: the control interface answers only requests
// addressed to a loopback name, and never cross-origin ones (DNS rebinding
// and cross-site requests from a browser on the same machine).
#include <optional>
#include <string_view>

#include "service/http.hpp"

namespace lumenwick {

inline constexpr std::string_view HOST_NOT_ALLOWED = "Request host is not allowed";
inline constexpr std::string_view CROSS_ORIGIN_NOT_ALLOWED = "Cross-origin requests are not allowed";

// A Host value naming 127.0.0.0/8 as a dotted quad, "localhost" (any case) or
// "[::1]", with or without a port.
bool is_loopback_host(std::string_view host) noexcept;

// The 403 reply for a request that must not reach the routes, or nullopt.
std::optional<HttpReply> guard_request(const HttpRequest& request);

}  // namespace lumenwick
