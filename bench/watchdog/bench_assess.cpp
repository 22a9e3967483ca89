// One assessment's cost over an in-memory host, per path through the assessment,
// against one open and close of a real file measured in the same run (the cheapest
// system call a real assessment makes several of).
#include <cstdio>
#include <fstream>

#include "bench_host.hpp"

namespace lumenwick::watchdog::bench {
namespace {

// The console user, the marker's owner and the key of the observation are all this one SID, so an
// assessment's answers concern the same user.
const std::string USER = "S-1-5-21-1000-2000-3000-1001";
const std::string MARKER =
    R"({"schema_version":2,"host":"127.0.0.1","port":7890,"pid":4242,"proxy_server":"127.0.0.1:7890",)"
    R"("set_at":"2024-05-01T10:00:00.000Z"})";

class MemoryHost final : public WatchdogHost {
 public:
  LockProbe lock = LockProbe::Absent;
  ProxySnapshot snapshot{true, "http=127.0.0.1:7890;https=127.0.0.1:7890", std::nullopt};
  // Nothing advances this clock: an observation stamped with it has age zero in each round,
  // however long the run takes.
  MonoTime clock = MonoTime{} + std::chrono::hours(1);

  std::optional<std::string> console_user_sid() override { return USER; }
  LockProbe probe_app_alive_lock(const std::string&) override { return lock; }
  std::optional<OwnerMarker> read_owner_marker() override { return OwnerMarker{MARKER, USER}; }
  void delete_owner_marker(const std::string&) override {}
  Result<ProxySnapshot> read_proxy_snapshot(const std::string&) override { return snapshot; }
  Result<void> disable_user_proxy(const std::string&) override { return {}; }
  boost::asio::awaitable<bool> port_accepts(std::vector<ProxyEndpoint>, milliseconds) override { co_return false; }
  bool core_running() override { return false; }
  MonoTime now() override { return clock; }
  std::int64_t unix_now_ms() override { return 1714557600000; }
  boost::asio::awaitable<void> sleep_for(milliseconds) override { co_return; }
  void log(std::string_view) override {}
};

}  // namespace
}  // namespace lumenwick::watchdog::bench

int main(int argc, char** argv) {
  using namespace lumenwick::watchdog;
  using namespace lumenwick::watchdog::bench;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200000;

  const char* path = "bench_watchdog_reference.tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the timed opens begin.
  std::ofstream(path) << MARKER;
  const double reference = per_call_us(rounds, [&] {
    std::FILE* f = std::fopen(path, "rb");
    if (f != nullptr) std::fclose(f);
  });
  std::remove(path);

  std::printf("watchdog assessment, in-memory host, %d rounds each\n", rounds);
  print_header("file open us");
  // The lock, the observation and the proxy switch select the path; the verdict is compared after
  // each round, and a mismatch ends the run with status 1.
  struct Case {
    const char* name;
    LockProbe lock;
    bool observed;
    bool enabled;
    const char* verdict;
  };
  for (const Case& c : {Case{"client alive (marker read)", LockProbe::Held, false, true, "gui-alive"},
                        Case{"nothing observed", LockProbe::Absent, false, true, "no-prior-observation-or-stale"},
                        Case{"proxy off", LockProbe::Absent, true, false, "ProxyEnable=0"},
                        Case{"residue (all tests, port probe)", LockProbe::Absent, true, true, "Pending"}}) {
    // A new host and state per case keep one case's observation from reaching the next.
    MemoryHost host;
    WatchdogState state;
    host.lock = c.lock;
    host.snapshot.proxy_enabled = c.enabled;
    // Endpoint and proxy text equal the host's snapshot, as residue left by that client would.
    const Observation observed{4242, "http=127.0.0.1:7890;https=127.0.0.1:7890", "127.0.0.1", 7890, host.clock};
    // "proxy off" forgets the user: the observation is put back before every round.
    const double us = per_assessment_us(host, state, Trigger::Periodic, rounds, c.verdict, [&] {
      if (c.observed) state.observations.put(USER, observed);
    });
    print_row(std::string(c.name) + " (" + c.verdict + ")", us, reference);
  }
}
