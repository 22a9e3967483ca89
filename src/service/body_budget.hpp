#pragma once
// Request bodies held in memory, bounded per connection, per peer, for all
// peers not identified together, and for the whole service. A peer is the
// owner process of an identified caller's connections, or else the remote
// address: every caller not identified from one address shares one share.
// With limits where the unidentified share and two peer shares fit in the
// service's budget (as the server's do), what the unidentified cannot take
// is room for identified callers: no crowd of strangers and no one other
// caller can have an identified caller's body refused for the service's
// budget.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "route/http.hpp"

namespace lumenwick {

struct BodyLimits {
  std::size_t connection = 0;    // all bodies of one connection at once
  std::size_t peer = 0;          // all bodies of one peer at once
  std::size_t unidentified = 0;  // all bodies of peers not identified, together
  std::size_t service = 0;       // all bodies the service holds
};

// What is held already, where a take would count.
struct BodyHeld {
  std::size_t connection = 0;
  std::size_t peer = 0;
  std::size_t unidentified = 0;
  std::size_t service = 0;
};

enum class BodyGrant { granted, over_connection_limit, over_peer_share, over_unidentified_share, over_service_budget };

// Whether `bytes` more fit, for an identified peer or another; the tightest
// bound broken first names the refusal.
BodyGrant judge_body_take(const BodyLimits& limits, const BodyHeld& held, bool identified, std::size_t bytes);

// Whose share a connection's bodies count against.
struct PeerKey {
  bool identified = false;
  // The owner process's ID when identified, else the remote address
  // (IPv4 in the first 4 bytes), without the port.
  bool v6 = false;
  std::array<std::uint8_t, 16> id{};
  auto operator<=>(const PeerKey&) const = default;
};

// A connection's peer as far as its caller is known now: a connection whose
// lookup has not answered counts as not identified.
PeerKey peer_of(const ConnectionContext& connection);

// What one connection holds, and under which peer; changed only by its budget.
struct BodyAccount {
  PeerKey peer;
  std::size_t held = 0;
};

// The service's bodies, shared by every connection. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(const BodyLimits& limits) : limits_(limits) {}

  // All or nothing: `bytes` more for `account`, counted for `peer`. What an
  // account holds stays counted for the peer it was taken for until it
  // holds nothing again, so that a caller identified meanwhile gives back
  // where it took.
  BodyGrant take(BodyAccount& account, const PeerKey& peer, std::size_t bytes);
  void give_back(BodyAccount& account, std::size_t bytes);
  // All that the service holds now.
  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return service_;
  }
  // What `account` holds now.
  std::size_t held(const BodyAccount& account) const {
    const std::lock_guard lock(mutex_);
    return account.held;
  }

 private:
  const BodyLimits limits_;
  mutable std::mutex mutex_;
  std::size_t service_ = 0;
  std::size_t unidentified_ = 0;
  std::map<PeerKey, std::size_t> peers_;  // only peers that hold something
};

// One connection's bodies; what is still held when it ends goes back.
class BodyLease {
 public:
  BodyLease(std::shared_ptr<BodyBudget> budget, const ConnectionContext& connection) noexcept
      : budget_(std::move(budget)), connection_(connection) {}
  ~BodyLease() { budget_->give_back(account_, account_.held); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  void give_back(std::size_t bytes) { budget_->give_back(account_, bytes); }
  // Room in `text` for `needed` bytes, `held` counting what text's room has
  // taken so far. Grows by doubling where the lease allows, so a body that
  // comes in small pieces is not copied once per piece.
  BodyGrant reserve(std::string& text, std::size_t& held, std::size_t needed);
  // What this connection holds now.
  std::size_t held() const { return budget_->held(account_); }

 private:
  // All or nothing.
  BodyGrant take(std::size_t bytes) { return budget_->take(account_, peer_of(connection_), bytes); }

  std::shared_ptr<BodyBudget> budget_;
  const ConnectionContext& connection_;
  BodyAccount account_;  // guarded by the budget
};

}  // namespace lumenwick
