/*
 * Checks how a proxy setting left behind by a dead client is judged, and how the observations
 * behind that judgement are recorded. The tests drive assess and record_observation against a
 * FakeHost whose clock, lock, registry, marker and listeners are plain fields, so ages and time
 * limits are set by arithmetic instead of waiting. Both functions work on a WatchdogState:
 * observations hold the proxy a user's client was last seen with, and the pending record holds
 * since when a residue has been suspected. A first periodic suspicion yields only Pending, so a
 * test that wants Cleanup on that path plants an old enough record or moves the clock and calls
 * assess again.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace lumenwick::watchdog {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::marker_json;
using testing::run;
using testing::USER_A;
using testing::USER_B;

// Flattens a verdict so that a table can compare its kind and its bail reason as one string.
// Whatever is neither Pending nor Bail reads "Cleanup", so a further alternative in Verdict would
// pass for Cleanup until it gets a branch here. The sid, pid and time of a Cleanup are not part of
// the text; a test that needs them takes the alternative out itself.
std::string describe(const Verdict& verdict) {
  if (std::holds_alternative<Pending>(verdict)) return "Pending";
  if (const auto* bail = std::get_if<Bail>(&verdict)) return "Bail " + std::string(bail->reason);
  return "Cleanup";
}

// The age counts back from the host's clock at the time of the call, so moving the clock
// afterwards ages the observation further: 10 s old plus a 200 s step makes 210 s. The endpoint's
// port is fixed at 7890 whatever port `proxy` names; cases with 7891 in the text use this to keep
// the client's own endpoint apart from the registry's.
Observation observation_aged(FakeHost& host, std::chrono::nanoseconds age, std::string proxy = "127.0.0.1:7890",
                             std::string target = "127.0.0.1") {
  return Observation{4242, std::move(proxy), std::move(target), 7890, host.clock - age};
}

// The usual starting point: user A's client was seen 10 s ago with 127.0.0.1:7890 and
// has gone; the registry still has that proxy; nothing serves the port.
struct World {
  FakeHost host;
  WatchdogState state;
  // A case that needs another age or text puts a second observation for USER_A, which takes the
  // place of this one.
  World() { state.observations.put(USER_A, observation_aged(host, 10s)); }
};

// One row of the table: `arrange` alters a fresh World, and the other expectations must hold after
// a single assess. `port_probes` counts probe calls, not endpoints, so 0 means the verdict fell
// before the network was touched. Rows are filled by position and leave out trailing defaults, so
// a new member belongs at the end.
struct Scenario {
  const char* name;
  std::function<void(World&)> arrange;
  std::string verdict;
  bool keeps_observation;
  int port_probes = 0;
  Trigger trigger = Trigger::Periodic;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages, so it has to stay in the namespace of Scenario.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Assess : public ::testing::TestWithParam<Scenario> {};

// The verdict alone would not show how far assess got. The surviving observation and the number of
// probes are compared too, so a check that moves behind the port probe fails its row even when the
// bail reason stays the same.
TEST_P(Assess, FollowsTheTestsInOrder) {
  World w;
  GetParam().arrange(w);
  const Verdict verdict = run(assess(w.host, w.state, GetParam().trigger));
  EXPECT_EQ(describe(verdict), GetParam().verdict);
  EXPECT_EQ(w.state.observations.find(USER_A).has_value(), GetParam().keeps_observation);
  EXPECT_EQ(static_cast<int>(w.host.probes.size()), GetParam().port_probes);
}

// The snapshot is captured by value because the row keeps the returned function and runs it long
// after the argument is gone.
auto registry(ProxySnapshot snapshot) {
  return [snapshot](World& w) { w.host.registry = snapshot; };
}

// The rows go roughly from the user and the lock through observation, registry and port to the
// confirmation, then to the other triggers. The observation survives where a run learned nothing
// final, as with a failed lock probe, an unreadable registry, an address that cannot be parsed or
// the helper's own core on the port. It is dropped once it is too old, or once the proxy is off,
// changed, not loopback or served by someone else. The age limit is inclusive: 300 s still counts,
// one millisecond more does not.
INSTANTIATE_TEST_SUITE_P(
    Table, Assess,
    ::testing::Values(
        Scenario{"residue suspected", [](World&) {}, "Pending", true, 1},
        Scenario{"lock free", [](World& w) { w.host.lock = LockProbe::Free; }, "Pending", true, 1},
        Scenario{"no console user", [](World& w) { w.host.sid.reset(); }, "Bail no-console-user", true},
        Scenario{"client holds its lock", [](World& w) { w.host.lock = LockProbe::Held; }, "Bail gui-alive", true},
        Scenario{"lock probe failed", [](World& w) { w.host.lock = LockProbe::Failed; }, "Bail lock-probe-failed",
                 true},
        Scenario{"no observation", [](World& w) { w.state.observations.remove(USER_A); },
                 "Bail no-prior-observation-or-stale", false},
        Scenario{"another user's observation only",
                 [](World& w) {
                   // The World starts with an observation of A, which has to go first. B's is only
                   // 1 s old, so age cannot be the reason for the bail: an observation counts only
                   // for the user at the console.
                   w.state.observations.remove(USER_A);
                   w.state.observations.put(USER_B, observation_aged(w.host, 1s));
                 },
                 "Bail no-prior-observation-or-stale", false},
        Scenario{"observation exactly 300 s old",
                 [](World& w) { w.state.observations.put(USER_A, observation_aged(w.host, 300s)); }, "Pending", true,
                 1},
        Scenario{"observation 300.001 s old",
                 [](World& w) { w.state.observations.put(USER_A, observation_aged(w.host, 300001ms)); },
                 "Bail no-prior-observation-or-stale", false},
        Scenario{"registry unreadable", [](World& w) { w.host.registry = OsError{2, "File not found. (os error 2)"}; },
                 "Bail registry-read-failed", true},
        Scenario{"proxy off", registry({false, "127.0.0.1:7890", std::nullopt}), "Bail ProxyEnable=0", false},
        Scenario{"proxy on without address", registry({true, std::nullopt, std::nullopt}), "Bail ProxyServer-empty",
                 false},
        Scenario{"configuration script set", registry({true, "127.0.0.1:7890", "http://wpad/wpad.dat"}),
                 "Bail AutoConfigURL-set", false},
        Scenario{"address unparsable", registry({true, "127.0.0.1", std::nullopt}), "Bail ProxyServer-unparsable",
                 true},
        Scenario{"address with a non-loopback endpoint",
                 registry({true, "http=127.0.0.1:7890;https=192.168.1.10:3128", std::nullopt}),
                 "Bail non-loopback-proxy", false},
        Scenario{"another loopback port", registry({true, "127.0.0.1:7891", std::nullopt}),
                 "Bail registry-changed-since-observation", false},
        Scenario{"trailing space makes it another text", registry({true, "127.0.0.1:7890 ", std::nullopt}),
                 "Bail registry-changed-since-observation", false},
        Scenario{"per-protocol text the client recorded",
                 [](World& w) {
                   // Registry and observation must carry the same text, or the run would end at
                   // registry-changed-since-observation. Both protocols name one endpoint on port
                   // 7890.
                   const std::string text = "http=127.0.0.1:7890;https=127.0.0.1:7890";
                   w.host.registry = ProxySnapshot{true, text, std::nullopt};
                   w.state.observations.put(USER_A, observation_aged(w.host, 1s, text));
                 },
                 "Pending", true, 1},
        Scenario{"port served by the helper's core",
                 [](World& w) {
                   // `port_open` makes the endpoint answer and `core` decides whose it is. With
                   // `core` left false, as in the next row, the same open port costs the user the
                   // observation.
                   w.host.port_open = true;
                   w.host.core = true;
                 },
                 "Bail orphan-core-alive", true, 1},
        Scenario{"port served by someone else", [](World& w) { w.host.port_open = true; },
                 "Bail alien-owner-on-same-port", false, 1},
        // Only the registry's endpoint is probed then; it is served.
        Scenario{"observed host not loopback",
                 [](World& w) {
                   // The recorded text still equals the registry's, so the run gets past that
                   // comparison; only the separately recorded host lies outside loopback.
                   w.host.port_open = true;
                   w.state.observations.put(USER_A, observation_aged(w.host, 1s, "127.0.0.1:7890", "10.0.0.1"));
                 },
                 "Bail alien-owner-on-same-port", false, 1},
        Scenario{"a registry endpoint served while the client's is dead",
                 [](World& w) {
                   // The client's own endpoint is on 7890 and silent, while the https entry on
                   // 7891 answers. Probing only the client's port would find nothing and end in
                   // Pending.
                   const std::string text = "http=127.0.0.1:7890;https=127.0.0.1:7891";
                   w.host.registry = ProxySnapshot{true, text, std::nullopt};
                   w.state.observations.put(USER_A, observation_aged(w.host, 1s, text));
                   w.host.listeners = {{{"127.0.0.1", 7891}}};
                 },
                 "Bail alien-owner-on-same-port", false, 1},
        Scenario{"a registry endpoint served by the helper's core while the client's is dead",
                 [](World& w) {
                   // The observation keeps port 7890, which is dead, so the answer can come only
                   // from the registry's 7891. An endpoint known from the registry alone thus gets
                   // the same ownership check as the client's.
                   w.host.registry = ProxySnapshot{true, "localhost:7891", std::nullopt};
                   w.state.observations.put(USER_A, observation_aged(w.host, 1s, "localhost:7891"));
                   w.host.listeners = {{{"localhost", 7891}}};
                   w.host.core = true;
                 },
                 "Bail orphan-core-alive", true, 1},
        Scenario{"client's endpoint served, registry's dead",
                 [](World& w) {
                   // The mirror case: the registry's 7891 is silent and the client's 7890 answers.
                   // Either side being served is enough to stop a cleanup.
                   w.host.registry = ProxySnapshot{true, "127.0.0.1:7891", std::nullopt};
                   w.state.observations.put(USER_A, observation_aged(w.host, 1s, "127.0.0.1:7891"));
                   w.host.listeners = {{{"127.0.0.1", 7890}}};
                 },
                 "Bail alien-owner-on-same-port", false, 1},
        Scenario{"a listener on a port nobody names does not count",
                 [](World& w) { w.host.listeners = {{{"127.0.0.1", 7891}}}; }, "Pending", true, 1},
        // Ages as seen at the confirmation step, after the 100 ms the dead port costs.
        Scenario{"matching pending record exactly 30 s old",
                 [](World& w) {
                   // With the clock at T, the record dates from T - 29.9 s. The probe moves the
                   // clock to T + 0.1 s, where the record is exactly 30 s old, and that is already
                   // enough.
                   w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7890", w.host.clock + 100ms - 30s});
                 },
                 "Cleanup", true, 1},
        Scenario{"matching pending record 29.999 s old",
                 [](World& w) {
                   // This one dates from T - 29.899 s and is 29.999 s old at T + 0.1 s, one
                   // millisecond short.
                   w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7890", w.host.clock + 100ms - 29999ms});
                 },
                 "Pending", true, 1},
        Scenario{"pending record of another text",
                 [](World& w) { w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7891", w.host.clock - 1h}); },
                 "Pending", true, 1},
        Scenario{"Shutdown with an hours-old observation while the client runs",
                 [](World& w) {
                   // The held lock, the open port and an age far beyond 300 s would each stop a
                   // periodic run. Cleanup with no probe shows that Shutdown looks at none of
                   // them; the next two rows show that it still needs an observation and an
                   // unchanged registry.
                   w.host.lock = LockProbe::Held;
                   w.host.port_open = true;
                   w.state.observations.put(USER_A, observation_aged(w.host, 5h));
                 },
                 "Cleanup", true, 0, Trigger::Shutdown},
        Scenario{"Shutdown without observation", [](World& w) { w.state.observations.remove(USER_A); },
                 "Bail no-prior-observation", false, 0, Trigger::Shutdown},
        Scenario{"Shutdown with the proxy changed", registry({true, "127.0.0.1:1", std::nullopt}),
                 "Bail registry-changed-since-observation", false, 0, Trigger::Shutdown},
        Scenario{"Startup like Periodic", [](World&) {}, "Pending", true, 1, Trigger::Startup}));

// The registry writes the IPv6 host in brackets and the observation holds it bare. A single
// endpoint in the probe shows that both forms come down to the same host and are merged.
TEST(Assess, ProbesWhatTheClientRecordedWithinTheLimit) {
  World w;
  w.host.registry = ProxySnapshot{true, "http=[::1]:7890", std::nullopt};
  w.state.observations.put(USER_A, Observation{1, "http=[::1]:7890", "::1", 7890, w.host.clock});
  run(assess(w.host, w.state, Trigger::Periodic));
  // Fatal on purpose: the lines below index the first probe.
  ASSERT_EQ(w.host.probes.size(), 1u);
  EXPECT_EQ(w.host.probes[0].endpoints, (std::vector<ProxyEndpoint>{{"::1", 7890}}));
  EXPECT_EQ(w.host.probes[0].limit, 100ms);
}

// One probe of every endpoint at once: the client's first, then the registry's, each once.
TEST(Assess, ProbesEveryEndpointAtOnceWithinOneBudget) {
  World w;
  // The expected list follows from this text: the client's LocalHost on 7890 comes first, then the
  // http entry on 7890 and the https entry on 7891; the ftp entry repeats the http one and is
  // dropped; the socks entry on 7892 ends the list. LocalHost and the numeric loopback address
  // stay separate entries although they share a port, and the client's spelling is kept as
  // recorded.
  const std::string text = "http=127.0.0.1:7890;https=localhost:7891;ftp=127.0.0.1:7890;socks=[::1]:7892";
  w.host.registry = ProxySnapshot{true, text, std::nullopt};
  w.state.observations.put(USER_A, observation_aged(w.host, 1s, text, "LocalHost"));
  // The first two neither accept nor refuse within the budget; the last one answers late in it.
  w.host.listeners = {{{"::1", 7892}, 90ms}, {{"localhost", 7891}, 2s}};
  const MonoTime start = w.host.clock;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Bail alien-owner-on-same-port");
  ASSERT_EQ(w.host.probes.size(), 1u);
  EXPECT_EQ(w.host.probes[0].endpoints, (std::vector<ProxyEndpoint>{{"LocalHost", 7890},
                                                                     {"127.0.0.1", 7890},
                                                                     {"localhost", 7891},
                                                                     {"::1", 7892}}));
  EXPECT_EQ(w.host.probes[0].limit, 100ms);
  // The answer after 90 ms ends the shared wait. Probed one after another, the three silent
  // endpoints would have used up 100 ms each before the last one got its turn. The listener on
  // 7891 would answer only after 2 s, far outside the limit, so it adds nothing.
  EXPECT_EQ(w.host.clock - start, 90ms);
}

TEST(Assess, ProbesABoundedNumberOfEndpoints) {
  World w;
  std::string text;
  // Thirty distinct endpoints, ports 8000 to 8029, so none is merged away and the limit alone
  // shortens the list.
  for (int port = 8000; port < 8030; ++port) text += "p" + std::to_string(port) + "=127.0.0.1:" + std::to_string(port) + ";";
  w.host.registry = ProxySnapshot{true, text, std::nullopt};
  w.state.observations.put(USER_A, observation_aged(w.host, 1s, text));
  run(assess(w.host, w.state, Trigger::Periodic));
  ASSERT_EQ(w.host.probes.size(), 1u);
  ASSERT_EQ(w.host.probes[0].endpoints.size(), MAX_PROBE_ENDPOINTS);
  EXPECT_EQ(w.host.probes[0].endpoints.front(), (ProxyEndpoint{"127.0.0.1", 7890}));
  // The client's endpoint takes the first place and the registry's follow in text order, so 8014,
  // the fifteenth of them, is the sixteenth and last. A change of MAX_PROBE_ENDPOINTS moves this
  // port too.
  EXPECT_EQ(w.host.probes[0].endpoints.back(), (ProxyEndpoint{"127.0.0.1", 8014}));
}

// A verdict cannot reveal a lock probe whose result is ignored, so the calls are counted.
TEST(Assess, ShutdownSkipsTheLockProbe) {
  World w;
  run(assess(w.host, w.state, Trigger::Shutdown));
  EXPECT_EQ(w.host.lock_probes, 0);
}

TEST(Assess, LiveClientRenewsItsObservationOnlyFromAValidMarker) {
  World w;
  w.host.lock = LockProbe::Held;
  // The seeded observation is now 210 s old, so an observation time equal to the clock can only
  // come from a renewal during this run.
  w.host.clock += 200s;
  run(assess(w.host, w.state, Trigger::Periodic));
  EXPECT_EQ(w.state.observations.find(USER_A)->observed_at, w.host.clock);
  EXPECT_EQ(w.host.logs, std::vector<std::string>{"observed alive: sid=" + USER_A + " pid=4242 proxy=127.0.0.1:7890"});

  const MonoTime renewed = w.host.clock;
  // Only the schema version is left, so the marker is rejected. The verdict stays gui-alive, since
  // the lock alone decides that, while the observation keeps the time of its last valid marker and
  // goes on ageing.
  w.host.marker = R"({"schema_version":2})";
  w.host.clock += 30s;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Bail gui-alive");
  EXPECT_EQ(w.state.observations.find(USER_A)->observed_at, renewed);
}

TEST(Assess, PendingThenConfirmedThirtySecondsLater) {
  World w;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");
  const auto record = w.state.pending.get();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->sid, USER_A);
  EXPECT_EQ(record->proxy_server, "127.0.0.1:7890");
  // The record carries the time of the confirmation step, after the 100 ms spent on the dead port,
  // and not the time at which the run began.
  EXPECT_EQ(record->since, w.host.clock);

  // The second probe adds its own 100 ms, so the record is 30.1 s old when it is checked. The
  // observation is about 40 s old by then, well within its 300 s.
  w.host.clock += 30s;
  const Verdict verdict = run(assess(w.host, w.state, Trigger::Periodic));
  const auto* cleanup = std::get_if<Cleanup>(&verdict);
  ASSERT_NE(cleanup, nullptr);
  EXPECT_EQ(cleanup->sid, USER_A);
  EXPECT_EQ(cleanup->pid, 4242);
  EXPECT_EQ(cleanup->observed_at, w.state.observations.find(USER_A)->observed_at);
  // Cleanup uses the record up, so one suspicion cannot confirm two cleanups.
  EXPECT_FALSE(w.state.pending.get().has_value());
}

TEST(Assess, AClientThatCameBackNeedsAFreshConfirmationAfterItsNextDeath) {
  World w;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");  // died
  w.host.clock += 30s;
  // The first suspicion is 30 s old here and would be confirmed if the client were still gone.
  w.host.lock = LockProbe::Held;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Bail gui-alive");  // came back
  EXPECT_FALSE(w.state.pending.get().has_value());
  w.host.clock += 30s;
  w.host.lock = LockProbe::Absent;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");  // died again
  // The second death gets its own start time. A record left over from the first would be about 60
  // s old now and would give Cleanup at once, without any waiting period for the new death.
  EXPECT_EQ(w.state.pending.get()->since, w.host.clock);
  w.host.clock += 29s;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");
  w.host.clock += 30s;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Cleanup");
}

// Every verdict but Pending ends user A's suspicion; a verdict about nobody, or about
// another user, leaves it alone.
struct ClearCase {
  const char* name;
  std::function<void(World&)> arrange;
  std::string verdict;
  // Whether user A's record is still there after the run. The test never plants one for another
  // user, so presence alone is enough to tell.
  bool record_stays;
  Trigger trigger = Trigger::Periodic;
};
void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class PendingAfterVerdict : public ::testing::TestWithParam<ClearCase> {};

TEST_P(PendingAfterVerdict, OnlyPendingKeepsTheUsersRecord) {
  World w;
  // The record is an hour old and matches the registry text, so it is ripe for confirmation. A row
  // that wrongly got past its bail with a dead port would show up as Cleanup.
  w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7890", w.host.clock - 1h});
  GetParam().arrange(w);
  EXPECT_EQ(describe(run(assess(w.host, w.state, GetParam().trigger))), GetParam().verdict);
  EXPECT_EQ(w.state.pending.get().has_value(), GetParam().record_stays);
}

// Compare the Assess table: a live client, a failed lock probe, an unreadable registry, an
// unparsable address and the helper's core all keep the observation, yet here they drop the
// pending record. One doubtful run therefore restarts the 30 s, while what was seen of the client
// stays usable. In the last two rows the run is not about user A, so A's record is left as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, PendingAfterVerdict,
    ::testing::Values(
        ClearCase{"client alive again", [](World& w) { w.host.lock = LockProbe::Held; }, "Bail gui-alive", false},
        ClearCase{"lock probe failed", [](World& w) { w.host.lock = LockProbe::Failed; }, "Bail lock-probe-failed",
                  false},
        ClearCase{"registry unreadable", [](World& w) { w.host.registry = OsError{5, "x"}; },
                  "Bail registry-read-failed", false},
        ClearCase{"address unparsable",
                  [](World& w) { w.host.registry = ProxySnapshot{true, "127.0.0.1", std::nullopt}; },
                  "Bail ProxyServer-unparsable", false},
        ClearCase{"the helper's core serves the port",
                  [](World& w) {
                    w.host.port_open = true;
                    w.host.core = true;
                  },
                  "Bail orphan-core-alive", false},
        ClearCase{"Shutdown without observation", [](World& w) { w.state.observations.remove(USER_A); },
                  "Bail no-prior-observation", false, Trigger::Shutdown},
        ClearCase{"Shutdown cleanup", [](World&) {}, "Cleanup", false, Trigger::Shutdown},
        ClearCase{"no console user", [](World& w) { w.host.sid.reset(); }, "Bail no-console-user", true},
        ClearCase{"another user's client alive",
                  [](World& w) {
                    // The console now belongs to B, so the live client says nothing about A.
                    w.host.sid = USER_B;
                    w.host.lock = LockProbe::Held;
                  },
                  "Bail gui-alive", true}));

TEST(Assess, AMarkerOwnedByAnotherUserIsNotBelieved) {
  World w;
  // Without this, the seeded observation would be found below and hide whether the foreign marker
  // had been recorded.
  w.state.observations.remove(USER_A);
  w.host.lock = LockProbe::Held;
  w.host.marker_owner = USER_B;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Bail gui-alive");
  EXPECT_FALSE(w.state.observations.find(USER_A).has_value());
  EXPECT_TRUE(w.host.logs.empty());
  // Gone with the proxy on: nothing of this user's own was ever seen, so nothing is switched off.
  w.host.lock = LockProbe::Absent;
  w.host.clock += 30s;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Bail no-prior-observation-or-stale");
}

TEST(Assess, AnotherUsersPendingRecordRestartsTheConfirmation) {
  World w;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");  // A at 0 s
  w.host.clock += 10s;
  w.host.sid = USER_B;
  w.state.observations.put(USER_B, observation_aged(w.host, 1s));
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");  // B replaces A
  EXPECT_EQ(w.state.pending.get()->sid, USER_B);

  w.host.sid = USER_A;
  w.state.observations.put(USER_A, observation_aged(w.host, 1s));
  // A's first suspicion is now over 35 s old and would be confirmed if it had survived. There is
  // one pending record for all users, so B's turn overwrote it and A has to start again.
  w.host.clock += 25s;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");  // starts over
  w.host.clock += 29s;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");  // too early: again
  w.host.clock += 30s;
  w.state.observations.put(USER_A, observation_aged(w.host, 1s));
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Cleanup");
}

TEST(Assess, ForgettingAUserClearsOnlyThatUsersPendingRecord) {
  World w;
  w.state.pending.confirm_or_replace({USER_B, "127.0.0.1:7890", w.host.clock});
  // A proxy that is off makes assess forget the console user, here A. The planted record is B's
  // and must outlive that.
  w.host.registry = ProxySnapshot{false, "127.0.0.1:7890", std::nullopt};
  run(assess(w.host, w.state, Trigger::Periodic));
  EXPECT_EQ(w.state.pending.get()->sid, USER_B);

  // The run above dropped A's observation. Without a new one, this run would bail for lack of an
  // observation and never reach the switched-off proxy.
  w.state.observations.put(USER_A, observation_aged(w.host, 1s));
  // The stored record names B, so this call replaces it instead of confirming it.
  w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7890", w.host.clock});
  run(assess(w.host, w.state, Trigger::Periodic));
  EXPECT_FALSE(w.state.pending.get().has_value());
}

TEST(Assess, ProxySwitchedOffByHandWhilePendingClearsTheRecord) {
  World w;
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Pending");
  // The record is old enough for Cleanup at this point, so the test shows that the registry is
  // read again before anything is confirmed.
  w.host.clock += 30s;
  w.host.disable_by_hand();
  EXPECT_EQ(describe(run(assess(w.host, w.state, Trigger::Periodic))), "Bail ProxyEnable=0");
  EXPECT_FALSE(w.state.pending.get().has_value());
  // With the observation gone as well, switching the proxy back on by hand is not taken for a
  // residue: periodic runs bail until the client has been seen alive again.
  EXPECT_FALSE(w.state.observations.find(USER_A).has_value());
}

// record_observation: what a marker must be to become an observation.
struct MarkerCase {
  const char* name;
  // Absent stands for a file that cannot be read, an empty string for one that is there but has no
  // content.
  std::optional<std::string> marker;
  std::vector<std::string> logs;
  bool recorded;
  // Expected in the stored observation. The pid is optional in a marker: without one the
  // observation is still recorded and the log shows "?".
  std::optional<std::int64_t> pid = 4242;
  std::string host = "127.0.0.1";
  std::string owner = USER_A;
  bool set_aside = false;  // someone else's marker goes aside, for the live client to write its own
};
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

// Log lines are compared whole, so a change of wording in the watchdog has to be repeated in these
// two strings.
const std::string OBSERVED = "observed alive: sid=" + USER_A + " pid=4242 proxy=127.0.0.1:7890";
const std::string LEGACY = "marker schema v1 (legacy) for user " + USER_A +
                           " \u2014 not promoted to observation; awaiting v2 GUI rewrite";

class RecordObservation : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(RecordObservation, StoresOnlyValidFreshLoopbackMarkers) {
  FakeHost host;
  WatchdogState state;
  host.marker = GetParam().marker;
  host.marker_owner = GetParam().owner;
  record_observation(host, state, USER_A);
  EXPECT_EQ(host.logs, GetParam().logs);
  EXPECT_EQ(host.marker_set_aside_for,
            GetParam().set_aside ? std::vector<std::string>{USER_A} : std::vector<std::string>{});
  const auto stored = state.observations.find(USER_A);
  ASSERT_EQ(stored.has_value(), GetParam().recorded);
  if (stored) {
    EXPECT_EQ(stored->pid, GetParam().pid);
    EXPECT_EQ(stored->proxy_server, "127.0.0.1:7890");
    EXPECT_EQ(stored->host, GetParam().host);
    EXPECT_EQ(stored->port, 7890);
    // The observation is stamped with the host's clock and not with the marker's set_at, so even a
    // marker written seven days ago gives a fresh observation when it is read.
    EXPECT_EQ(stored->observed_at, host.clock);
  }
}

// A set_at exactly seven days old passes, one millisecond more fails, and one in the future
// passes. The legacy row has an unusable host, port and set_at and still logs its notice, so
// schema 1 is recognised before those members are judged. Ownership comes before content: another
// user's marker is set aside without a log line even if it is legacy or empty. An unknown owner is
// refused too, but that file stays where it is. Markers owned by SYSTEM or Administrators count
// like the user's own.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordObservation,
    ::testing::Values(
        MarkerCase{"valid", marker_json(), {OBSERVED}, true},
        MarkerCase{"no pid", R"({"schema_version":2,"host":"127.0.0.1","port":7890,"proxy_server":"127.0.0.1:7890",)"
                             R"("set_at":"2024-05-01T10:00:00Z"})",
                   {"observed alive: sid=" + USER_A + " pid=? proxy=127.0.0.1:7890"}, true, std::nullopt},
        MarkerCase{"negative pid", marker_json("127.0.0.1:7890", "-5"),
                   {"observed alive: sid=" + USER_A + " pid=-5 proxy=127.0.0.1:7890"}, true, -5},
        MarkerCase{"seven days old exactly", marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "7890",
                                                         "2024-04-24T10:00:00Z"),
                   {OBSERVED}, true},
        MarkerCase{"in the future", marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "7890", "2099-01-01T00:00:00Z"),
                   {OBSERVED}, true},
        MarkerCase{"localhost host", marker_json("127.0.0.1:7890", "4242", "LocalHost"), {OBSERVED}, true, 4242,
                   "LocalHost"},
        MarkerCase{"legacy schema", marker_json("127.0.0.1:7890", "4242", "192.168.1.10", "0", "junk", "1"), {LEGACY},
                   false},
        MarkerCase{"schema 3", marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "7890", "2024-05-01T10:00:00Z", "3"),
                   {}, false},
        MarkerCase{"no schema", R"({"host":"127.0.0.1","port":7890,"proxy_server":"x","set_at":"2024-05-01T10:00:00Z"})",
                   {}, false},
        MarkerCase{"port 0", marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "0"), {}, false},
        MarkerCase{"port 70000", marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "70000"), {}, false},
        MarkerCase{"private host", marker_json("127.0.0.1:7890", "4242", "192.168.1.10"), {}, false},
        MarkerCase{"eight days old",
                   marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "7890", "2024-04-23T10:00:00Z"), {}, false},
        MarkerCase{"seven days and a millisecond old",
                   marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "7890", "2024-04-24T09:59:59.999Z"), {}, false},
        MarkerCase{"set_at with an offset",
                   marker_json("127.0.0.1:7890", "4242", "127.0.0.1", "7890", "2024-05-01T10:00:00+00:00"), {}, false},
        MarkerCase{"no host", R"({"schema_version":2,"port":7890,"proxy_server":"x","set_at":"2024-05-01T10:00:00Z"})",
                   {}, false},
        MarkerCase{"no proxy_server",
                   R"({"schema_version":2,"host":"127.0.0.1","port":7890,"set_at":"2024-05-01T10:00:00Z"})", {}, false},
        MarkerCase{"no set_at", R"({"schema_version":2,"host":"127.0.0.1","port":7890,"proxy_server":"x"})", {}, false},
        MarkerCase{"extra member", R"({"schema_version":2,"host":"127.0.0.1","port":7890,"extra":{"a":[1]},)"
                                   R"("proxy_server":"127.0.0.1:7890","set_at":"2024-05-01T10:00:00Z","pid":4242})",
                   {OBSERVED}, true},
        MarkerCase{"member twice", R"({"schema_version":2,"schema_version":2})", {}, false},
        MarkerCase{"byte order mark", "\xEF\xBB\xBF" + marker_json(), {}, false},
        MarkerCase{"not UTF-8", marker_json("127.0.0.1:7890\xFF"), {}, false},
        MarkerCase{"owned by SYSTEM", marker_json(), {OBSERVED}, true, 4242, "127.0.0.1", "S-1-5-18"},
        MarkerCase{"owned by Administrators", marker_json(), {OBSERVED}, true, 4242, "127.0.0.1", "S-1-5-32-544"},
        MarkerCase{"owned by another user", marker_json(), {}, false, 4242, "127.0.0.1", USER_B, true},
        MarkerCase{"legacy marker of another user", marker_json("x", "1", "h", "1", "s", "1"), {}, false, 4242,
                   "127.0.0.1", USER_B, true},
        MarkerCase{"empty marker of another user", std::string(), {}, false, 4242, "127.0.0.1", USER_B, true},
        MarkerCase{"owner unknown", marker_json(), {}, false, 4242, "127.0.0.1", ""},
        MarkerCase{"empty file", std::string(), {}, false},
        MarkerCase{"unreadable file", std::nullopt, {}, false}));

TEST(RecordObservation, LegacyMarkerLogsOncePerCall) {
  FakeHost host;
  WatchdogState state;
  // Only the last argument, schema 1, matters; the rest is filler. The notice comes again on the
  // second call because nothing remembers that it was already given.
  host.marker = marker_json("x", "1", "h", "1", "s", "1");
  record_observation(host, state, USER_A);
  record_observation(host, state, USER_A);
  EXPECT_EQ(host.logs, (std::vector<std::string>{LEGACY, LEGACY}));
}

TEST(RecordObservation, AnInvalidMarkerLeavesTheOldObservationToAge) {
  FakeHost host;
  WatchdogState state;
  // The fake host's initial marker is valid, so this call stores the observation that the broken
  // marker must leave alone.
  record_observation(host, state, USER_A);
  const MonoTime first = host.clock;
  host.clock += 60s;
  host.marker = "{";
  record_observation(host, state, USER_A);
  // Neither renewed nor removed: the old time stands, so a marker that stays broken lets the
  // observation run into the 300 s limit of assess.
  EXPECT_EQ(state.observations.find(USER_A)->observed_at, first);
}

}  // namespace
}  // namespace lumenwick::watchdog
