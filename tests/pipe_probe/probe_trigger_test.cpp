/*
 * Checks how a probe is started, bounded in time and kept to one at a time, with small functions
 * in place of the real pipe worker. The caller takes the trigger's in_flight flag and a counter
 * value, starts the worker and waits for its end or for the budget. The worker reports through the
 * shared ProbeState and clears the flag itself, so a worker that overruns keeps later callers out
 * until it really ends. The last tests check the two lines that the startup probe logs.
 */
#include "pipe_probe/probe_trigger.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <system_error>
#include <vector>

#include "pipe_probe/probe_frame.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t PID = 1234;

// A worker that stops at a gate until the test opens it.
class Gate {
 public:
  // The gate never closes again, so a worker that arrives after this call passes straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers both an open() that came before the wait and a spurious wake-up; a bare
    // wait would miss the first and sleep on.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

void wait_until_clear(const std::atomic<bool>& flag) {
  const auto limit = Clock::now() + 10s;
  while (flag.load() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  // A fatal assertion returns only from this helper, so the calling test goes on to its next line.
  ASSERT_FALSE(flag.load()) << "the worker never cleared the single-flight flag";
}

// The shortest successful worker. The result is stored before the flag is cleared, since clearing
// it lets the next probe in.
void succeed(const std::string&, const std::shared_ptr<ProbeState>& state, std::atomic<bool>& in_flight) {
  state->update([](PipeProbeResult& r) { r.ok = r.listener_ok = r.client_connect_ok = r.roundtrip_ok = true; });
  in_flight.store(false);
}

TEST(RunPipeProbe, ReturnsTheWorkersResultOnAFreshPathEachTime) {
  ProbeTrigger trigger;
  std::vector<std::string> paths;
  const ProbeWorker worker = [&](const std::string& path, const std::shared_ptr<ProbeState>& state,
                                 std::atomic<bool>& in_flight) {
    paths.push_back(path);
    succeed(path, state, in_flight);
  };
  for (int i = 0; i < 2; ++i) {
    const PipeProbeResult r = run_pipe_probe(trigger, PID, worker);
    EXPECT_TRUE(r.ok && r.listener_ok && r.client_connect_ok && r.roundtrip_ok);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.error_layer, std::nullopt);
    // The counter starts at 0 and each started probe takes one value, so the two rounds use paths
    // ending in 0 and 1.
    EXPECT_EQ(r.pipe_name, probe_pipe_path(PID, i));
    EXPECT_FALSE(trigger.in_flight.load());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{probe_pipe_path(PID, 0), probe_pipe_path(PID, 1)}));
}

TEST(RunPipeProbe, BusyWhileAnotherProbeRunsAndUsesNoCounterValue) {
  ProbeTrigger trigger;
  // Stands in for a running probe. The refused call must leave the flag set, because clearing it
  // would let a third caller start beside the first.
  trigger.in_flight.store(true);
  bool ran = false;
  const PipeProbeResult r =
      run_pipe_probe(trigger, PID, [&](const std::string&, const std::shared_ptr<ProbeState>&, std::atomic<bool>&) {
        ran = true;
      });
  EXPECT_EQ(r, unrun_probe_result("busy", "another pipe probe is still running"));
  EXPECT_TRUE(r.pipe_name.empty());
  EXPECT_FALSE(ran);
  EXPECT_EQ(trigger.counter.load(), 0u);
  EXPECT_TRUE(trigger.in_flight.load());  // still owned by the running probe
}

TEST(RunPipeProbe, StalledWorkerTimesOutAndKeepsEveryoneElseBusyUntilItEnds) {
  static ProbeTrigger trigger;  // the stalled worker may outlive a failed assertion
  static Gate gate;
  // The lambda captures nothing: it reaches the gate because that is static, so a worker still
  // running after the test returns holds no reference to its stack.
  const ProbeWorker stall = [](const std::string&, const std::shared_ptr<ProbeState>& state,
                               std::atomic<bool>& in_flight) {
    // Progress made before the stall must show in the timed-out result, which is why the two flags
    // are expected to be true below.
    state->update([](PipeProbeResult& r) { r.listener_ok = r.client_connect_ok = true; });
    gate.wait();
    in_flight.store(false);
  };

  const auto start = Clock::now();
  const PipeProbeResult timed = run_pipe_probe(trigger, PID, stall);
  const auto waited = Clock::now() - start;
  // The gate is still closed here, so the call can only have returned because the budget ran out.
  // The upper limit is loose to allow for a slow machine.
  EXPECT_GE(waited, PROBE_BUDGET);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(timed.timed_out);
  EXPECT_TRUE(timed.listener_ok && timed.client_connect_ok);
  EXPECT_FALSE(timed.ok || timed.roundtrip_ok);
  EXPECT_EQ(timed.error_layer, "timeout");
  EXPECT_EQ(timed.error, "probe exceeded 1500ms budget");
  EXPECT_EQ(timed.pipe_name, probe_pipe_path(PID, 0));

  // Both calls are refused while the stalled worker holds the flag, and the counter stays at the 1
  // left by the first probe.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_pipe_probe(trigger, PID, succeed).error_layer, "busy");
  EXPECT_EQ(trigger.counter.load(), 1u);

  gate.open();
  // Opening the gate only lets the worker go on; starting the next probe before the flag is clear
  // could still give "busy".
  wait_until_clear(trigger.in_flight);
  const PipeProbeResult next = run_pipe_probe(trigger, PID, succeed);
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.pipe_name, probe_pipe_path(PID, 1));
}

TEST(RunPipeProbe, EarlierFailureStandsWhenTheBudgetRunsOut) {
  static ProbeTrigger trigger;
  static Gate gate;
  const PipeProbeResult r = run_pipe_probe(
      trigger, PID, [](const std::string&, const std::shared_ptr<ProbeState>& state, std::atomic<bool>& in_flight) {
        state->update([](PipeProbeResult& p) { p.listener_ok = true; });
        // Recorded before the stall, so it is already in place when the caller gives up. The
        // timeout then sets timed_out but can't replace the layer or the message.
        state->record_failure("connect", "client connect error: File not found. (os error 2)");
        gate.wait();
        in_flight.store(false);
      });
  // Opened only after the call has returned, so the worker can't end in time and the result must
  // come from the timeout path.
  gate.open();
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.listener_ok);
  EXPECT_EQ(r.error_layer, "connect");
  EXPECT_EQ(r.error, "client connect error: File not found. (os error 2)");
  wait_until_clear(trigger.in_flight);
}

// The flag may be taken again by another caller the moment the worker clears
// it; the waiting caller must still see its own worker finish.
TEST(RunPipeProbe, WorkerEndIsSeenEvenWhenTheFlagIsTakenAgainAtOnce) {
  ProbeTrigger trigger;
  const PipeProbeResult r = run_pipe_probe(
      trigger, PID, [](const std::string& path, const std::shared_ptr<ProbeState>& state, std::atomic<bool>& in_flight) {
        succeed(path, state, in_flight);
        in_flight.store(true);  // the next probe's caller
      });
  // A caller that missed the end would wait out the budget and report a timeout.
  EXPECT_TRUE(r.ok);
  // Seeing the worker's end therefore can't depend on polling in_flight, which is true again
  // almost at once.
  EXPECT_FALSE(r.timed_out);
}

TEST(RunPipeProbe, WorkerThreadThatCannotStartGivesAFailureAndClearsTheFlag) {
  ProbeTrigger trigger;
  bool ran = false;
  // Replaces the step that creates the thread. The return type is spelled out because a body that
  // only throws would otherwise be deduced as void.
  const ThreadStart refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  const PipeProbeResult r = run_pipe_probe(
      trigger, PID, [&](const std::string&, const std::shared_ptr<ProbeState>&, std::atomic<bool>&) { ran = true; },
      refuse);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(r.ok || r.listener_ok || r.client_connect_ok || r.roundtrip_ok || r.timed_out);
  EXPECT_EQ(r.error_layer, "thread");
  ASSERT_TRUE(r.error.has_value());
  // Only the start is compared: what() of a system_error adds the error code's own text after "no
  // thread", and that differs between platforms.
  EXPECT_TRUE(r.error->starts_with("probe worker start error: no thread")) << *r.error;
  EXPECT_EQ(r.pipe_name, probe_pipe_path(PID, 0));
  // No worker exists to clear the flag in this case, so the caller has to do it; otherwise every
  // later probe would be refused as busy.
  EXPECT_FALSE(trigger.in_flight.load());
  // The failed start has used up counter value 0, so the next probe gets the path ending in 1.
  EXPECT_EQ(run_pipe_probe(trigger, PID, succeed).pipe_name, probe_pipe_path(PID, 1));
}

TEST(RunStartupProbe, LogsBeginThenTheResult) {
  std::vector<std::string> lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  PipeProbeResult result;
  result.pipe_name = probe_pipe_path(PID, 0);
  run_startup_probe(
      [&] {
        // Checked from inside the probe, so the first line must be logged before the probe starts;
        // a probe that hangs would still leave that trace.
        EXPECT_EQ(lines, std::vector<std::string>{"[startup-pipe-probe] begin"});
        return result;
      },
      log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[startup-pipe-probe] result " + *probe_result_json(result));
}

TEST(RunStartupProbe, UnwritableResultLogsTheFallback) {
  std::vector<std::string> lines;
  // The byte 0xff makes the result unwritable as JSON. The log still gets its second line, with a
  // fixed JSON object in place of the result.
  run_startup_probe([] { return unrun_probe_result("connect", "\xff"); },
                    [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"([startup-pipe-probe] result {"error":"probe serialize failed"})");
  EXPECT_EQ(STARTUP_SERIALIZE_FALLBACK.size(), 34u);
}

}  // namespace
}  // namespace lumenwick
