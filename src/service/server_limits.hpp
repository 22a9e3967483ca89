#pragma once
// The control server's bounds: connections, streams, header and body sizes,
// body shares, and the deadlines of a request and an idle connection; and
// the replies given when a bound is met.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/body_pace.hpp"

namespace lumenwick {

// Open connections at once. At the cap, the one whose client has got on
// least for the longest is closed to make room for a new one: idle longest,
// or slowest to send its request (head or body) or to take its reply; an
// identified caller's only when no other can go (see eviction.hpp). With a
// handler running on every one, the new one is refused (HTTP/1.1: 503) and
// closed.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Streams open at once on one HTTP/2 connection, announced in SETTINGS.
inline constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 32;
// Request bodies held at once: for one request, and all requests of one
// connection together (HTTP/2 multiplexes); for one peer (see
// body_budget.hpp); for all peers not identified together; and for the
// whole service.
inline constexpr std::size_t MAX_CONNECTION_BODY_BYTES = 1 << 20;
inline constexpr std::size_t MAX_PEER_BODY_BYTES = 4 << 20;
inline constexpr std::size_t MAX_UNIDENTIFIED_BODY_BYTES = 8 << 20;
inline constexpr std::size_t MAX_SERVICE_BODY_BYTES = 16 << 20;
// So that strangers together, and any one other caller, leave an identified
// caller its whole share.
static_assert(MAX_UNIDENTIFIED_BODY_BYTES + 2 * MAX_PEER_BODY_BYTES <= MAX_SERVICE_BODY_BYTES);

inline constexpr std::string_view TOO_MANY_CONNECTIONS = "Too many open connections";
inline constexpr std::string_view BODIES_OVER_BUDGET = "Too many request bodies in progress";
// Their Retry-After: connections and bodies are given back within seconds.
inline constexpr unsigned SERVER_BUSY_RETRY_SECONDS = 1;

struct ServerLimits {
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_header_bytes = 8 * 1024;  // request line and fields; beyond: 431
  // One request's body beyond this: 413. A connection's bodies together
  // beyond it, a peer's beyond max_peer_body_bytes, those of all peers not
  // identified beyond max_unidentified_body_bytes, or the service's beyond
  // max_service_body_bytes: 503 (HTTP/1.1) or REFUSED_STREAM (HTTP/2). A
  // body no route reads is never counted.
  std::size_t max_body_bytes = MAX_CONNECTION_BODY_BYTES;
  std::size_t max_peer_body_bytes = MAX_PEER_BODY_BYTES;
  std::size_t max_unidentified_body_bytes = MAX_UNIDENTIFIED_BODY_BYTES;
  std::size_t max_service_body_bytes = MAX_SERVICE_BODY_BYTES;
  // Longest a request may take to come in from its first byte, its head and
  // then its body each, and a reply to be taken by the client; then the
  // connection closes.
  std::chrono::milliseconds stall_timeout{30000};
  // Once a request body has come for its grace (1 s), it must bring 1 KiB in
  // every 2 s (see body_pace.hpp), or the connection closes: a slow or
  // stalled upload cannot hold a connection for the whole stall timeout.
  BodyRate body_rate;
  // Longest a keep-alive connection is kept with no request begun. Longer
  // than clients keep pooled connections (Go and hyper 90 s, .NET up to
  // 120 s), so that none sends a request on a connection just as the
  // service closes it; at the connection cap, the idlest makes room sooner.
  std::chrono::milliseconds idle_timeout{180000};
};

}  // namespace lumenwick
