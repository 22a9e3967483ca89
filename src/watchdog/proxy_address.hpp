#pragma once
// "ProxyServer" texts taken apart into endpoints, and the loopback test.
// Both are total: bad input gives an empty list, nothing or no.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenwick::watchdog {

struct ProxyEndpoint {
  std::string host;    // without brackets and scheme prefix
  std::uint16_t port;  // 1..65535
  bool operator==(const ProxyEndpoint&) const = default;
};

// One endpoint: "[host]:port" or "host:port", after an optional scheme prefix.
std::optional<ProxyEndpoint> parse_proxy_endpoint(std::string_view text);
// A single endpoint, or the per-protocol form "http=...;https=..."; empty when unusable.
std::vector<ProxyEndpoint> parse_proxy_server(std::string_view text);
// A proxy endpoint's host (no port, no brackets) that is "localhost", "loopback",
// "::1", "0:0:0:0:0:0:0:1" (any case) or a 127.x.x.x dotted quad (octets may have
// a "+" and leading zeros). Not the control server's Host rule (is_loopback_authority).
bool is_loopback_proxy_host(std::string_view host);

// Unicode White_Space at both ends removed; the text is UTF-8 (invalid bytes are kept).
std::string_view trim_white_space(std::string_view text);

}  // namespace lumenwick::watchdog
