/*
 * Runs the watchdog against a scripted FakeHost and compares the log lines, waits and proxy
 * switch-offs that result. The tests cover single checks through run_check, the clean-up in
 * switch_off, the endless watchdog_task, the shutdown pass and the DeadlineHost wrapper.
 * Observations and the pending record live in a WatchdogState that outlasts a check, so tests
 * prepare it or let earlier checks fill it. Time moves only through fake sleeps, silent port
 * probes and explicit clock changes, which makes the expected ages exact.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace lumenwick::watchdog {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::run;
using testing::StopLoop;
using testing::USER_A;
using Lines = std::vector<std::string>;

const std::string PENDING_PERIODIC = "pending(Periodic): residue suspected, awaiting 30s confirmation";

// By default everything favours a clean-up: the observation matches FakeHost's default marker and
// registry, the lock is absent and no port answers. A row changes only what should alter the
// outcome.
struct World {
  FakeHost host;
  WatchdogState state;
  explicit World(std::chrono::milliseconds observed_ago = 10s) {
    state.observations.put(USER_A, Observation{4242, "127.0.0.1:7890", "127.0.0.1", 7890, host.clock - observed_ago});
  }
};

struct CheckCase {
  const char* name;
  std::function<void(World&)> arrange;
  Lines logs;
  bool switched_off;
  Trigger trigger = Trigger::Periodic;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The leading :: is needed, since inside lumenwick::watchdog plain testing names the fake host's
// namespace.
class RunCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(RunCheck, LogsWhatItFinds) {
  World w;
  GetParam().arrange(w);
  run(run_check(w.host, w.state, GetParam().trigger));
  EXPECT_EQ(w.host.logs, GetParam().logs);
  // FakeHost records a user only after a successful write, so a refused one counts as not switched
  // off.
  EXPECT_EQ(!w.host.disabled_for.empty(), GetParam().switched_off);
}

// The ages add up clock movements. A silent probe costs 100 ms, so an observation 10 s old reads
// 10100ms in the direct row, while the exact 10000ms of the Shutdown row shows that neither a
// probe nor a wait took place. A pending record 45 s old has outlived the 30 s wait already.
INSTANTIATE_TEST_SUITE_P(
    Table, RunCheck,
    ::testing::Values(
        CheckCase{"confirmed after 30 s",
                  [](World&) {},
                  {PENDING_PERIODIC,
                   // 10 s before the check, plus the 100 ms dead probe, plus the 30 s wait and its probe.
                   "cleaned ProxyEnable=0 (after-confirmation): observed alive 40200ms ago pid=4242"},
                  true},
        CheckCase{"pending record already old: direct",
                  [](World& w) { w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7890", w.host.clock - 45s}); },
                  {"cleaned ProxyEnable=0 (direct): observed alive 10100ms ago pid=4242"},
                  true},
        CheckCase{"Startup trigger text",
                  [](World& w) { w.state.observations.remove(USER_A); },
                  {"bail(Startup): no-prior-observation-or-stale"},
                  false,
                  Trigger::Startup},
        CheckCase{"Periodic gui-alive",
                  [](World& w) {
                    w.host.lock = LockProbe::Held;
                    w.host.marker = "{}";
                  },
                  {"bail(Periodic): gui-alive"},
                  false},
        CheckCase{"no console user is quiet", [](World& w) { w.host.sid.reset(); }, {}, false},
        CheckCase{"proxy off is quiet", [](World& w) { w.host.disable_by_hand(); }, {}, false},
        CheckCase{"off by hand during the confirmation wait is quiet",
                  [](World& w) { w.host.during_sleep = [](FakeHost& h) { h.disable_by_hand(); }; },
                  {PENDING_PERIODIC},
                  false},
        CheckCase{"other bail during the confirmation wait is quiet",
                  [](World& w) {
                    w.host.during_sleep = [](FakeHost& h) {
                      h.registry = ProxySnapshot{true, "127.0.0.1:1", std::nullopt};
                    };
                  },
                  {PENDING_PERIODIC},
                  false},
        CheckCase{"refused write",
                  [](World& w) {
                    w.host.disable_error = OsError{5, "Access denied. (os error 5)"};
                    w.state.observations.put(USER_A, Observation{std::nullopt, "127.0.0.1:7890", "127.0.0.1", 7890,
                                                                 w.host.clock});
                  },
                  {PENDING_PERIODIC, "cleanup failed (after-confirmation) pid=?: Access denied. (os error 5)"},
                  false},
        CheckCase{"Shutdown cleans directly",
                  [](World& w) { w.host.lock = LockProbe::Held; },
                  {"cleaned ProxyEnable=0 (direct): observed alive 10000ms ago pid=4242"},
                  true,
                  Trigger::Shutdown},
        CheckCase{"Shutdown bail", [](World& w) { w.state.observations.remove(USER_A); },
                  {"bail(Shutdown): no-prior-observation"}, false, Trigger::Shutdown}));

TEST(RunCheck, ConfirmationWaitsThirtySeconds) {
  World w;
  run(run_check(w.host, w.state, Trigger::Periodic));
  EXPECT_EQ(w.host.sleeps, std::vector<milliseconds>{30s});
}

TEST(RunCheck, PendingAgainAfterTheWaitLeavesAFreshRecordForTheNextCheck) {
  World w;
  // Another user's assessment replaced the record during the wait (a switch of users).
  w.host.during_sleep = [&w](FakeHost& h) { w.state.pending.confirm_or_replace({testing::USER_B, "x", h.clock}); };
  run(run_check(w.host, w.state, Trigger::Periodic));
  EXPECT_EQ(w.host.logs, Lines{PENDING_PERIODIC});
  ASSERT_TRUE(w.state.pending.get().has_value());
  EXPECT_EQ(w.state.pending.get()->sid, USER_A);
  // The new record starts after the wait and its probe, not at the first pending line, so the
  // count begins anew.
  EXPECT_EQ(w.state.pending.get()->since, w.host.clock);

  // The record is now old enough for a direct clean-up. Pid 1 and the 100 ms of one silent probe
  // show that the new observation was used.
  w.host.clock += 30s;
  w.host.during_sleep = nullptr;
  w.state.observations.put(USER_A, Observation{1, "127.0.0.1:7890", "127.0.0.1", 7890, w.host.clock});
  run(run_check(w.host, w.state, Trigger::Periodic));
  EXPECT_EQ(w.host.logs.back(), "cleaned ProxyEnable=0 (direct): observed alive 100ms ago pid=1");
}

// The pending record belongs to USER_B, yet a clean-up for USER_A empties it as well. The age of
// 2500.999 ms is logged as 2500ms, so the fraction is cut off and not rounded.
TEST(SwitchOff, CleansUpInOrderAndClearsAnyUsersPendingRecord) {
  World w;
  w.state.pending.confirm_or_replace({testing::USER_B, "x", w.host.clock});
  w.host.clock += 1234567us;
  switch_off(w.host, w.state, USER_A, w.host.clock - 2500ms - 999us, 7, "direct");
  EXPECT_EQ(w.host.disabled_for, Lines{USER_A});
  EXPECT_EQ(w.host.logs, Lines{"cleaned ProxyEnable=0 (direct): observed alive 2500ms ago pid=7"});
  EXPECT_EQ(w.host.marker_deleted_for, Lines{USER_A});
  EXPECT_FALSE(w.state.observations.find(USER_A).has_value());
  EXPECT_FALSE(w.state.pending.get().has_value());
}

// A last sighting 5 s ahead of the clock would give -5000ms; it is held at 0.
TEST(SwitchOff, AgeIsNeverNegative) {
  World w;
  switch_off(w.host, w.state, USER_A, w.host.clock + 5s, std::nullopt, "direct");
  EXPECT_EQ(w.host.logs, Lines{"cleaned ProxyEnable=0 (direct): observed alive 0ms ago pid=?"});
}

// A refused write changes nothing in the state, so a later check still has it to work from. A
// negative pid is printed as it is.
TEST(SwitchOff, AFailedWriteLeavesMarkerObservationAndRecord) {
  World w;
  w.state.pending.confirm_or_replace({USER_A, "127.0.0.1:7890", w.host.clock});
  w.host.disable_error = OsError{5, "Access denied. (os error 5)"};
  switch_off(w.host, w.state, USER_A, w.host.clock, -3, "after-confirmation");
  EXPECT_EQ(w.host.logs, Lines{"cleanup failed (after-confirmation) pid=-3: Access denied. (os error 5)"});
  EXPECT_EQ(w.host.marker_deletes, 0);
  EXPECT_TRUE(w.state.observations.find(USER_A).has_value());
  EXPECT_TRUE(w.state.pending.get().has_value());
}

// Stamps each line with the seconds since the start.
class StampingHost : public FakeHost {
 public:
  // Takes the clock's first value, as the FakeHost part is built before this member. Stamps are
  // cut to whole seconds, so 120.1 s after a silent probe reads 120s.
  MonoTime start = clock;
  void log(std::string_view message) override {
    logs.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock - start).count()) + "s " +
                   std::string(message));
  }
};

// The fifth sleep_for throws StopLoop before recording anything, which leaves four waits and the
// checks after them, at 60, 90, 120 and 150 s.
TEST(WatchdogTask, FirstCheckAfterSixtySecondsThenThirtyAfterEachCheck) {
  StampingHost host;
  WatchdogState state;
  host.sleeps_allowed = 4;
  EXPECT_THROW(run(watchdog_task(host, state)), StopLoop);
  EXPECT_EQ(host.sleeps, (std::vector<milliseconds>{60s, 30s, 30s, 30s}));
  EXPECT_EQ(host.logs, (Lines{"60s bail(Startup): no-prior-observation-or-stale",
                              "90s bail(Periodic): no-prior-observation-or-stale",
                              "120s bail(Periodic): no-prior-observation-or-stale",
                              "150s bail(Periodic): no-prior-observation-or-stale"}));
}

// The fourth sleep is the confirmation wait inside the check at 120 s, as long as the loop's own
// waits. The last sighting is at 90 s, so the age is 30 s + 100 ms + 30 s + 100 ms = 60200 ms.
TEST(WatchdogTask, AClientKilledAfterStartIsCleanedAfterConfirmation) {
  StampingHost host;
  WatchdogState state;
  host.lock = LockProbe::Held;
  int sleeps = 0;
  // The client runs for the first two checks, then is killed with its port closed.
  host.during_sleep = [&sleeps](FakeHost& h) {
    if (++sleeps == 3) h.lock = LockProbe::Absent;
  };
  host.sleeps_allowed = 5;
  EXPECT_THROW(run(watchdog_task(host, state)), StopLoop);
  const std::string observed = "observed alive: sid=" + USER_A + " pid=4242 proxy=127.0.0.1:7890";
  EXPECT_EQ(host.logs, (Lines{"60s " + observed, "60s bail(Startup): gui-alive", "90s " + observed,
                              "90s bail(Periodic): gui-alive",
                              "120s pending(Periodic): residue suspected, awaiting 30s confirmation",
                              "150s cleaned ProxyEnable=0 (after-confirmation): observed alive 60200ms ago pid=4242",
                              // The marker is gone and so is the observation.
                              "180s bail(Periodic): no-prior-observation-or-stale"}));
  EXPECT_EQ(host.sleeps, (std::vector<milliseconds>{60s, 30s, 30s, 30s, 30s}));
}

// The client dies, comes back during the confirmation wait, and dies again right after
// that check: its second death gets a pending line of its own and a confirmation 30 s later.
TEST(WatchdogTask, DeathReturnAndSecondDeathConfirmAgain) {
  StampingHost host;
  WatchdogState state;
  host.lock = LockProbe::Held;
  int sleeps = 0;
  // Sleep 3 is the confirmation wait of the check at 90 s, so the client is back when that check
  // looks again. The pending record must be dropped then; were it kept, the check at 150 s would
  // find it 60 s old and clean up directly.
  host.during_sleep = [&sleeps](FakeHost& h) {
    ++sleeps;
    if (sleeps == 2 || sleeps == 4) h.lock = LockProbe::Absent;  // killed
    if (sleeps == 3) h.lock = LockProbe::Held;                    // restarted
  };
  host.sleeps_allowed = 5;
  EXPECT_THROW(run(watchdog_task(host, state)), StopLoop);
  const std::string observed = "observed alive: sid=" + USER_A + " pid=4242 proxy=127.0.0.1:7890";
  EXPECT_EQ(host.logs, (Lines{"60s " + observed, "60s bail(Startup): gui-alive", "90s " + PENDING_PERIODIC,
                              "120s " + observed,  // the confirmation finds it back: nothing more
                              "150s " + PENDING_PERIODIC,
                              "180s cleaned ProxyEnable=0 (after-confirmation): observed alive 60200ms ago pid=4242"}));
  EXPECT_EQ(host.marker_deleted_for, Lines{USER_A});
}

// The pass cleans up although the lock is held and the port would accept. An open port answers
// without moving the clock, so the 0ms age alone could not rule out a probe; the empty probes list
// does.
TEST(PreShutdownPass, RecordsALiveClientAndCleansDirectly) {
  FakeHost host;
  WatchdogState state;
  host.lock = LockProbe::Held;
  host.port_open = true;
  run(pre_shutdown_pass(host, state));
  EXPECT_EQ(host.logs, (Lines{"observed alive: sid=" + USER_A + " pid=4242 proxy=127.0.0.1:7890",
                              "cleaned ProxyEnable=0 (direct): observed alive 0ms ago pid=4242"}));
  EXPECT_EQ(host.marker_deletes, 1);
  EXPECT_TRUE(host.probes.empty());
  EXPECT_TRUE(host.sleeps.empty());
}

// Three hours are 10800000 ms, and an observation that old still leads to a clean-up in this pass.
TEST(PreShutdownPass, CleansAnHoursOldObservationOfAGoneClient) {
  World w(3h);
  run(pre_shutdown_pass(w.host, w.state));
  EXPECT_EQ(w.host.logs, Lines{"cleaned ProxyEnable=0 (direct): observed alive 10800000ms ago pid=4242"});
}

TEST(PreShutdownPass, NobodyAtTheConsoleDoesNothing) {
  World w;
  w.host.sid.reset();
  run(pre_shutdown_pass(w.host, w.state));
  EXPECT_TRUE(w.host.logs.empty());
  EXPECT_EQ(w.host.lock_probes, 0);
  EXPECT_TRUE(w.host.disabled_for.empty());
}

// The pass's bound holds at every wait, should the Shutdown path ever gain one.
TEST(DeadlineHost, WaitsEndAtTheDeadlineAndAbandon) {
  // The 4 s wait fits into the 5 s and runs in full. The 2 s wait is cut to the 1 s left and then
  // throws.
  FakeHost host;
  DeadlineHost bounded(host, host.clock + 5s);
  run(bounded.sleep_for(4s));
  EXPECT_THROW(run(bounded.sleep_for(2s)), PassAbandoned);
  EXPECT_EQ(host.sleeps, (std::vector<milliseconds>{4s, 1s}));
  EXPECT_THROW(run(bounded.sleep_for(1ms)), PassAbandoned);
}

// No listener is set, so a probe uses up its limit. The first takes 100 of the 150 ms; the second
// gets the remaining 50, reaches the deadline and throws instead of returning false.
TEST(DeadlineHost, PortProbeGetsNoMoreThanTheTimeLeft) {
  FakeHost host;
  DeadlineHost bounded(host, host.clock + 150ms);
  EXPECT_FALSE(run(bounded.port_accepts({{"127.0.0.1", 1}}, 100ms)));
  EXPECT_THROW(run(bounded.port_accepts({{"127.0.0.1", 1}}, 100ms)), PassAbandoned);
  ASSERT_EQ(host.probes.size(), 2u);
  EXPECT_EQ(host.probes[0].limit, 100ms);
  EXPECT_EQ(host.probes[1].limit, 50ms);
}

// The silent probe takes 100 ms, so the 30 s wait is cut after 4.9 s. The exception leaves
// run_check before its second look, and the proxy stays on.
TEST(DeadlineHost, AConfirmationWaitPastTheDeadlineEndsTheCheckThere) {
  World w;
  DeadlineHost bounded(w.host, w.host.clock + 5s);
  EXPECT_THROW(run(run_check(bounded, w.state, Trigger::Periodic)), PassAbandoned);
  EXPECT_EQ(w.host.logs, Lines{PENDING_PERIODIC});
  EXPECT_TRUE(w.host.disabled_for.empty());
}

}  // namespace
}  // namespace lumenwick::watchdog
