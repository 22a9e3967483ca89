#pragma once
// Which connection makes room for a new one at the connection cap. A new
// connection is not known yet, so an identified caller's connection is closed
// for it only when no other can go: the one furthest behind among those not
// identified goes first, and only then the one furthest behind among the
// identified. Furthest behind is the one whose client has got on least for
// the longest (idle longest, or slowest to send its request or take its reply).
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "route/http.hpp"

namespace lumenwick {

struct ConnectionSummary {
  PeerStanding standing = PeerStanding::unknown;
  // When its client last got on; max() while a handler runs for it, which
  // keeps it from being chosen.
  std::chrono::steady_clock::time_point progress{};
  bool refused = false;  // beyond the cap, being told so
  bool evicted = false;  // already asked to make room
};

// The index of the connection to close, or none when a handler runs on
// every one that could go.
std::optional<std::size_t> choose_eviction(std::span<const ConnectionSummary> connections);

}  // namespace lumenwick
