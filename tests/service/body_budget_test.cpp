#include "service/body_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumenwick {
namespace {

constexpr std::size_t MiB = 1 << 20;

TEST(BodyShares, EachTakeIsJudgedAgainstEveryShareItCountsFor) {
  const BodyLimits limits{10, 20, 30, 50};
  struct Case {
    const char* name;
    BodyHeld held;
    bool identified;
    std::size_t bytes;
    BodyGrant expected;
  } cases[] = {
      {"nothing held", {}, false, 10, BodyGrant::granted},
      {"nothing asked", {10, 20, 30, 50}, false, 0, BodyGrant::granted},
      {"the connection's share to the byte", {5, 5, 5, 5}, false, 5, BodyGrant::granted},
      {"a byte beyond the connection's share", {5, 5, 5, 5}, false, 6, BodyGrant::over_connection_limit},
      {"a byte beyond the peer's share", {0, 15, 15, 15}, true, 6, BodyGrant::over_peer_share},
      {"a byte beyond what all unidentified hold", {0, 0, 25, 25}, false, 6, BodyGrant::over_unidentified_share},
      {"the unidentified share does not bound an identified caller", {0, 0, 30, 30}, true, 10, BodyGrant::granted},
      {"a byte beyond the service's budget", {0, 0, 0, 45}, true, 6, BodyGrant::over_service_budget},
      {"the tightest broken bound is named", {10, 20, 30, 50}, false, 1, BodyGrant::over_connection_limit},
      {"a huge request does not wrap around", {1, 1, 1, 1}, false, SIZE_MAX, BodyGrant::over_connection_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_body_take(limits, c.held, c.identified, c.bytes), c.expected);
  }
}

ConnectionContext* context(std::vector<std::unique_ptr<ConnectionContext>>& kept, std::uint8_t last_octet,
                           std::uint16_t port, PeerStanding standing = PeerStanding::unknown, std::uint32_t pid = 0) {
  auto& c = *kept.emplace_back(std::make_unique<ConnectionContext>());
  c.remote.address = {127, 0, 0, last_octet};
  c.remote.port = port;
  c.owner_pid = pid;
  c.standing = standing;
  return &c;
}

TEST(BodyShares, APeerIsTheOwnerProcessWhenIdentifiedElseTheRemoteAddress) {
  std::vector<std::unique_ptr<ConnectionContext>> kept;
  const PeerKey unknown = peer_of(*context(kept, 1, 5000));
  EXPECT_EQ(peer_of(*context(kept, 1, 5001, PeerStanding::unidentified)), unknown) << "another port, refused";
  EXPECT_NE(peer_of(*context(kept, 2, 5000)), unknown) << "another address";
  const PeerKey client = peer_of(*context(kept, 1, 5002, PeerStanding::identified, 1234));
  EXPECT_NE(client, unknown);
  EXPECT_EQ(peer_of(*context(kept, 7, 6000, PeerStanding::identified, 1234)), client) << "any address, same process";
  EXPECT_NE(peer_of(*context(kept, 1, 5002, PeerStanding::identified, 1235)), client);
  // A PID whose bytes read as an address is still not that address's peer.
  EXPECT_NE(peer_of(*context(kept, 1, 5003, PeerStanding::identified, 0x0100007f)), unknown);
  EXPECT_NE(peer_of(*context(kept, 1, 5003, PeerStanding::unknown, 1234)), client) << "a PID without a standing";
}

PeerKey address_peer(std::uint8_t last_octet) {
  ConnectionContext c;
  c.remote.address = {127, 0, 0, last_octet};
  return peer_of(c);
}
PeerKey process_peer(std::uint32_t pid) {
  ConnectionContext c;
  c.owner_pid = pid;
  c.standing = PeerStanding::identified;
  return peer_of(c);
}

// The service's own limits: a flood of unidentified connections, from one
// address or from many, and one other identified caller at its whole share,
// leave an identified caller its whole share; only a crowd of identified
// callers can spend the service's budget.
TEST(BodyShares, StrangersAndAnyOneCallerLeaveAnIdentifiedCallerItsShare) {
  BodyBudget budget({MiB, 4 * MiB, 8 * MiB, 16 * MiB});
  std::vector<BodyAccount> accounts(200);
  auto next = accounts.begin();
  const auto take = [&](const PeerKey& peer) { return budget.take(*next++, peer, MiB); };

  int granted = 0;
  for (int i = 0; i < 20; ++i) granted += take(address_peer(1)) == BodyGrant::granted;
  EXPECT_EQ(granted, 4) << "one address's unidentified connections share one peer's share";
  EXPECT_EQ(take(address_peer(1)), BodyGrant::over_peer_share);
  granted = 0;
  for (std::uint8_t address = 2; address < 40; ++address) granted += take(address_peer(address)) == BodyGrant::granted;
  EXPECT_EQ(granted, 4) << "strangers from many addresses together hold the unidentified share";
  EXPECT_EQ(take(address_peer(99)), BodyGrant::over_unidentified_share);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(take(process_peer(10)), BodyGrant::granted) << "another caller, body " << i;
  EXPECT_EQ(take(process_peer(10)), BodyGrant::over_peer_share);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(take(process_peer(20)), BodyGrant::granted) << "the client, body " << i;
  EXPECT_EQ(take(process_peer(30)), BodyGrant::over_service_budget) << "a third caller finds it spent";

  // All given back, the whole budget is free again.
  for (auto it = accounts.begin(); it != next; ++it) budget.give_back(*it, it->held);
  std::vector<BodyAccount> again(16);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(budget.take(again[i], process_peer(static_cast<std::uint32_t>(40 + i / 4)), MiB), BodyGrant::granted);
}

// A connection identified while it holds a body gives back where it took:
// its bodies move to its new peer only once it holds none.
TEST(BodyShares, AnAccountCountsForThePeerItTookForUntilItHoldsNothing) {
  BodyBudget budget({100, 100, 10, 1000});
  BodyAccount account;
  ASSERT_EQ(budget.take(account, address_peer(1), 10), BodyGrant::granted);
  EXPECT_EQ(budget.take(account, process_peer(5), 1), BodyGrant::over_unidentified_share) << "still a stranger's";
  budget.give_back(account, 4);
  EXPECT_EQ(budget.take(account, process_peer(5), 4), BodyGrant::granted) << "what it gave back, it may take again";
  budget.give_back(account, account.held);
  EXPECT_EQ(budget.take(account, process_peer(5), 50), BodyGrant::granted) << "now the caller's";
  BodyAccount stranger;
  EXPECT_EQ(budget.take(stranger, address_peer(1), 10), BodyGrant::granted) << "the unidentified share is whole again";
}

}  // namespace
}  // namespace lumenwick
