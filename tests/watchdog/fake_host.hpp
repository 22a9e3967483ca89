#pragma once
// A scriptable machine for the watchdog: console user, lock, marker, registry, port,
// core, and a clock that only moves when the watchdog waits (or a test moves it).
#include <utility>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "watchdog/watchdog.hpp"

namespace lumenwick::watchdog::testing {

inline const std::string USER_A = "S-1-5-21-1000-2000-3000-1001";
inline const std::string USER_B = "S-1-5-21-1000-2000-3000-1002";
inline constexpr std::int64_t UNIX_NOW_MS = 1714557600000;  // 2024-05-01T10:00:00Z

// A valid schema-2 marker for 127.0.0.1:7890 set at UNIX_NOW_MS.
std::string marker_json(std::string_view proxy_server = "127.0.0.1:7890", std::string_view pid = "4242",
                        std::string_view host = "127.0.0.1", std::string_view port = "7890",
                        std::string_view set_at = "2024-05-01T10:00:00.000Z", std::string_view schema = "2");

struct Probe {
  std::vector<ProxyEndpoint> endpoints;
  milliseconds limit;
};

// Something that accepts connections on `endpoint`, `answers_after` into a probe.
// Endpoints without one stay silent until the probe's limit (a connection attempt
// that neither accepts nor refuses in time).
struct Listener {
  ProxyEndpoint endpoint;
  milliseconds answers_after{0};
};

// Thrown by sleep_for once `sleeps_allowed` is used up, to end a never-ending task.
struct StopLoop {};

class FakeHost : public WatchdogHost {
 public:
  std::optional<std::string> sid = USER_A;
  LockProbe lock = LockProbe::Absent;
  std::optional<std::string> marker = marker_json();
  std::string marker_owner = USER_A;
  Result<ProxySnapshot> registry = ProxySnapshot{true, "127.0.0.1:7890", std::nullopt};
  std::optional<OsError> disable_error;
  bool port_open = false;  // every endpoint accepts at once
  std::vector<Listener> listeners;
  bool core = false;
  MonoTime clock = MonoTime{} + std::chrono::hours(1000);
  std::int64_t unix_ms = UNIX_NOW_MS;
  int sleeps_allowed = 1000;
  std::function<void(FakeHost&)> during_sleep;  // the world changing while the watchdog waits

  std::vector<std::string> logs;
  std::vector<Probe> probes;
  std::vector<milliseconds> sleeps;
  std::vector<std::string> disabled_for;
  int lock_probes = 0;
  int marker_deletes = 0;
  std::vector<std::string> marker_deleted_for;
  std::vector<std::string> marker_set_aside_for;

  std::optional<std::string> console_user_sid() override { return sid; }
  LockProbe probe_app_alive_lock(const std::string&) override {
    ++lock_probes;
    return lock;
  }
  std::optional<OwnerMarker> read_owner_marker() override {
    if (!marker) return std::nullopt;
    return OwnerMarker{*marker, marker_owner};
  }
  void delete_owner_marker(const std::string& user) override {
    ++marker_deletes;
    marker_deleted_for.push_back(user);
    marker.reset();
  }
  void set_aside_owner_marker(const std::string& user) override {
    marker_set_aside_for.push_back(user);
    marker.reset();
  }
  Result<ProxySnapshot> read_proxy_snapshot(const std::string&) override { return registry; }
  Result<void> disable_user_proxy(const std::string& user) override {
    if (disable_error) return *disable_error;
    disabled_for.push_back(user);
    if (registry) registry->proxy_enabled = false;
    return {};
  }
  // All endpoints at once: the first listener to answer within the limit wins; with
  // none, the attempt costs the whole limit.
  boost::asio::awaitable<bool> port_accepts(std::vector<ProxyEndpoint> endpoints, milliseconds limit) override {
    probes.push_back({endpoints, limit});
    if (port_open) co_return true;
    std::optional<milliseconds> first;
    for (const Listener& l : listeners) {
      const bool probed = std::find(endpoints.begin(), endpoints.end(), l.endpoint) != endpoints.end();
      if (probed && l.answers_after <= limit && (!first || l.answers_after < *first)) first = l.answers_after;
    }
    clock += first.value_or(limit);
    co_return first.has_value();
  }
  bool core_running() override { return core; }
  MonoTime now() override { return clock; }
  std::int64_t unix_now_ms() override { return unix_ms; }
  boost::asio::awaitable<void> sleep_for(milliseconds duration) override {
    if (sleeps_allowed-- <= 0) throw StopLoop{};
    sleeps.push_back(duration);
    clock += duration;
    unix_ms += duration.count();
    if (during_sleep) during_sleep(*this);
    co_return;
  }
  void log(std::string_view message) override { logs.emplace_back(message); }

  void disable_by_hand() { registry->proxy_enabled = false; }
};

// Runs a watchdog coroutine to its end on a private run time and returns its result.
Verdict run(boost::asio::awaitable<Verdict> work);
bool run(boost::asio::awaitable<bool> work);
void run(boost::asio::awaitable<void> work);

}  // namespace lumenwick::watchdog::testing
