/*
 * Counts request body bytes against four limits before memory is reserved for them. A lease asks
 * for room, the budget judges it under its mutex and raises the peer, unidentified, service and
 * account counts together, and give_back lowers the same ones. The peer stored in the account
 * decides where both are booked.
 */
#include "service/body_budget.hpp"

#include <algorithm>
#include <cstring>

namespace lumenwick {
namespace {

// Subtracts rather than adds, so a huge `bytes` cannot wrap around; the first test keeps the
// subtraction from going below zero.
bool fits(std::size_t held, std::size_t limit, std::size_t bytes) { return held <= limit && bytes <= limit - held; }

}  // namespace

BodyGrant judge_body_take(const BodyLimits& limits, const BodyHeld& held, bool identified, std::size_t bytes) {
  if (!fits(held.connection, limits.connection, bytes)) return BodyGrant::over_connection_limit;
  if (!fits(held.peer, limits.peer, bytes)) return BodyGrant::over_peer_share;
  if (!identified && !fits(held.unidentified, limits.unidentified, bytes)) return BodyGrant::over_unidentified_share;
  if (!fits(held.service, limits.service, bytes)) return BodyGrant::over_service_budget;
  return BodyGrant::granted;
}

PeerKey peer_of(const ConnectionContext& connection) {
  PeerKey key;
  if (connection.standing.load(std::memory_order_acquire) == PeerStanding::identified) {
    key.identified = true;
    const std::uint32_t pid = connection.owner_pid.load(std::memory_order_relaxed);
    std::memcpy(key.id.data(), &pid, sizeof pid);
    return key;
  }
  key.v6 = connection.remote.v6;
  key.id = connection.remote.address;
  return key;
}

BodyGrant BodyBudget::take(BodyAccount& account, const PeerKey& peer, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (account.held == 0) account.peer = peer;
  const auto found = peers_.find(account.peer);
  const BodyHeld held{account.held, found == peers_.end() ? 0 : found->second, unidentified_, service_};
  const BodyGrant grant = judge_body_take(limits_, held, account.peer.identified, bytes);
  // A take of zero bytes stops here, so it leaves no empty entry in peers_.
  if (grant != BodyGrant::granted || bytes == 0) return grant;
  if (found == peers_.end())
    peers_.emplace(account.peer, bytes);
  else
    found->second += bytes;
  if (!account.peer.identified) unidentified_ += bytes;
  service_ += bytes;
  account.held += bytes;
  return grant;
}

void BodyBudget::give_back(BodyAccount& account, std::size_t bytes) {
  if (bytes == 0) return;
  const std::lock_guard lock(mutex_);
  account.held -= bytes;
  if (const auto found = peers_.find(account.peer); found != peers_.end() && (found->second -= bytes) == 0)
    peers_.erase(found);
  if (!account.peer.identified) unidentified_ -= bytes;
  service_ -= bytes;
}

BodyGrant BodyLease::reserve(std::string& text, std::size_t& held, std::size_t needed) {
  if (needed <= held) return BodyGrant::granted;
  // Holding 1000 and needing 1200, it first tries for 2000, a take of 1000 more; if that is
  // refused, it takes just the missing 200.
  std::size_t wanted = std::max(needed, 2 * held);
  BodyGrant grant = take(wanted - held);
  if (grant != BodyGrant::granted) {
    wanted = needed;
    grant = take(wanted - held);
  }
  if (grant != BodyGrant::granted) return grant;
  // Set before the text grows: reserve may throw, and the bytes are already taken by then.
  held = wanted;
  text.reserve(wanted);
  return grant;
}

}  // namespace lumenwick
