/*
 * Picks the connection to close in one pass, keeping the best candidate so far, so nothing is
 * sorted or copied.
 */
#include "service/eviction.hpp"

namespace lumenwick {
namespace {

bool may_go(const ConnectionSummary& c) {
  return !c.refused && !c.evicted && c.progress != std::chrono::steady_clock::time_point::max();
}

// Identified callers' connections come after all others; within each, the one furthest behind first.
bool goes_before(const ConnectionSummary& a, const ConnectionSummary& b) {
  const bool a_identified = a.standing == PeerStanding::identified;
  const bool b_identified = b.standing == PeerStanding::identified;
  // When the standings differ, `a` goes first exactly when `b` is the identified one.
  if (a_identified != b_identified) return b_identified;
  return a.progress < b.progress;
}

}  // namespace

std::optional<std::size_t> choose_eviction(std::span<const ConnectionSummary> connections) {
  // The comparison is strict, so on equal progress the lower index stays chosen.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < connections.size(); ++i)
    if (may_go(connections[i]) && (!chosen || goes_before(connections[i], connections[*chosen]))) chosen = i;
  return chosen;
}

}  // namespace lumenwick
