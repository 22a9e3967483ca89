#pragma once
// The proxy residue watchdog over a small host interface: the assessment, the
// observation table, the pending record, the checks, the switch-off, the task and
// the pre-shutdown pass. The host does all I/O, so fakes can drive everything.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "watchdog/proxy_address.hpp"
#include "watchdog/types.hpp"

namespace lumenwick::watchdog {

using MonoTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{60};
inline constexpr std::chrono::seconds CHECK_PAUSE{30};
inline constexpr std::chrono::seconds CONFIRMATION_WAIT{30};
inline constexpr std::chrono::seconds PRE_SHUTDOWN_LIMIT{5};
inline constexpr std::chrono::seconds OBSERVATION_MAX_AGE{300};
inline constexpr std::chrono::seconds PENDING_MIN_AGE{30};
inline constexpr milliseconds PORT_PROBE_LIMIT{100};
// Distinct endpoints one port probe tries at most (a per-protocol text names a handful).
inline constexpr std::size_t MAX_PROBE_ENDPOINTS = 16;

enum class Trigger { Startup, Periodic, Shutdown };
std::string_view trigger_text(Trigger trigger);

struct Observation {
  std::optional<std::int64_t> pid;
  std::string proxy_server;
  std::string host;
  std::uint16_t port = 0;
  MonoTime observed_at;
};

struct PendingCleanup {
  std::string sid;
  std::string proxy_server;  // as read from the registry
  MonoTime since;
};

struct Cleanup {
  std::string sid;
  MonoTime observed_at;
  std::optional<std::int64_t> pid;
};
struct Bail {
  std::string_view reason;
};
struct Pending {};
using Verdict = std::variant<Cleanup, Bail, Pending>;

namespace reason {
inline constexpr std::string_view NO_CONSOLE_USER = "no-console-user";
inline constexpr std::string_view GUI_ALIVE = "gui-alive";
inline constexpr std::string_view LOCK_PROBE_FAILED = "lock-probe-failed";
inline constexpr std::string_view NO_PRIOR_OBSERVATION_OR_STALE = "no-prior-observation-or-stale";
inline constexpr std::string_view NO_PRIOR_OBSERVATION = "no-prior-observation";
inline constexpr std::string_view REGISTRY_READ_FAILED = "registry-read-failed";
inline constexpr std::string_view PROXY_DISABLED = "ProxyEnable=0";
inline constexpr std::string_view PROXY_SERVER_EMPTY = "ProxyServer-empty";
inline constexpr std::string_view AUTO_CONFIG_URL_SET = "AutoConfigURL-set";
inline constexpr std::string_view PROXY_SERVER_UNPARSABLE = "ProxyServer-unparsable";
inline constexpr std::string_view NON_LOOPBACK_PROXY = "non-loopback-proxy";
inline constexpr std::string_view REGISTRY_CHANGED = "registry-changed-since-observation";
inline constexpr std::string_view ALIEN_OWNER = "alien-owner-on-same-port";
inline constexpr std::string_view ORPHAN_CORE_ALIVE = "orphan-core-alive";
}  // namespace reason

// Everything the watchdog needs from the machine. Only port_accepts and sleep_for suspend.
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  virtual std::optional<std::string> console_user_sid() = 0;
  virtual LockProbe probe_app_alive_lock(const std::string& sid) = 0;
  // The marker file and its owner; absent when the data directory is unknown or the file
  // unreadable or not what it claims to be (a link, not a disk file).
  virtual std::optional<OwnerMarker> read_owner_marker() = 0;
  // Deletes the marker only when it passes the same checks and `sid` may own it.
  virtual void delete_owner_marker(const std::string& sid) = 0;
  // Moves the marker aside when it still passes the checks and `sid` may not own it,
  // and says so in the log; `sid`'s client then writes its own.
  virtual void set_aside_owner_marker(const std::string& sid) { (void)sid; }
  virtual Result<ProxySnapshot> read_proxy_snapshot(const std::string& sid) = 0;
  virtual Result<void> disable_user_proxy(const std::string& sid) = 0;
  // True when any of `endpoints` accepts a connection within `limit`: every endpoint and
  // every address a name resolves to is tried at once, resolution included in the limit;
  // an accepted connection is closed at once without sending.
  virtual boost::asio::awaitable<bool> port_accepts(std::vector<ProxyEndpoint> endpoints, milliseconds limit) = 0;
  virtual bool core_running() = 0;
  virtual MonoTime now() = 0;
  virtual std::int64_t unix_now_ms() = 0;  // 0 while the clock stands before 1970
  virtual boost::asio::awaitable<void> sleep_for(milliseconds duration) = 0;
  // One watchdog message, without the "[watchdog] " prefix.
  virtual void log(std::string_view message) = 0;
};

// Thrown out of a wait of the pre-shutdown pass once its time is up; ends the pass there.
struct PassAbandoned {};

// The host as the pre-shutdown pass sees it: waits end at `deadline`, and a wait that
// reaches it throws PassAbandoned. The Shutdown path does not wait today; this keeps
// the 5-second bound true whatever waits are added to it.
class DeadlineHost final : public WatchdogHost {
 public:
  DeadlineHost(WatchdogHost& inner, MonoTime deadline);
  std::optional<std::string> console_user_sid() override;
  LockProbe probe_app_alive_lock(const std::string& sid) override;
  std::optional<OwnerMarker> read_owner_marker() override;
  void delete_owner_marker(const std::string& sid) override;
  void set_aside_owner_marker(const std::string& sid) override;
  Result<ProxySnapshot> read_proxy_snapshot(const std::string& sid) override;
  Result<void> disable_user_proxy(const std::string& sid) override;
  boost::asio::awaitable<bool> port_accepts(std::vector<ProxyEndpoint> endpoints, milliseconds limit) override;
  bool core_running() override;
  MonoTime now() override;
  std::int64_t unix_now_ms() override;
  boost::asio::awaitable<void> sleep_for(milliseconds duration) override;
  void log(std::string_view message) override;

 private:
  milliseconds time_left();

  WatchdogHost& inner_;
  MonoTime deadline_;
};

// Observations by console user SID (byte-wise keys); each call is one short lock hold.
class ObservationTable {
 public:
  std::optional<Observation> find(const std::string& sid) const;
  void put(const std::string& sid, Observation observation);
  void remove(const std::string& sid);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Observation> entries_;
};

// The single machine-wide record of a suspected residue awaiting confirmation.
class PendingRecord {
 public:
  // Cleared and true when a record of the same user and text is at least 30 s old;
  // otherwise `candidate` replaces whatever was there and the answer is false.
  bool confirm_or_replace(PendingCleanup candidate);
  void clear();
  void clear_for(const std::string& sid);
  std::optional<PendingCleanup> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PendingCleanup> record_;
};

struct WatchdogState {
  ObservationTable observations;
  PendingRecord pending;
};
// The process-wide state, created on first use and never destroyed.
WatchdogState& process_watchdog_state();

std::string pid_text(const std::optional<std::int64_t>& pid);

// What the port probe tries: the endpoint the client recorded, then every endpoint the
// registry names, loopback ones only, each once, at most MAX_PROBE_ENDPOINTS.
std::vector<ProxyEndpoint> probe_endpoints(const Observation& observation, const std::vector<ProxyEndpoint>& registry);

// Reads the marker and, when it is a valid, fresh schema-2 marker with a loopback host
// whose file `sid`, SYSTEM or Administrators owns, logs it and stores an observation.
// Called while `sid`'s client is alive: a marker someone else owns is moved aside.
void record_observation(WatchdogHost& host, WatchdogState& state, const std::string& sid);
void forget_user(WatchdogState& state, const std::string& sid);

// Any verdict but Pending clears the user's pending record, so a confirmation always
// follows the Pending of the assessment just before it for that user.
boost::asio::awaitable<Verdict> assess(WatchdogHost& host, WatchdogState& state, Trigger trigger);
boost::asio::awaitable<void> run_check(WatchdogHost& host, WatchdogState& state, Trigger trigger);
void switch_off(WatchdogHost& host, WatchdogState& state, const std::string& sid, MonoTime observed_at,
                const std::optional<std::int64_t>& pid, std::string_view label);

// 60 s, a Startup check, then a Periodic check 30 s after each check; never returns.
boost::asio::awaitable<void> watchdog_task(WatchdogHost& host, WatchdogState& state);
// Records a live client's marker, then a Shutdown check; abandoned if 5 s run out while suspended.
boost::asio::awaitable<void> pre_shutdown_pass(WatchdogHost& host, WatchdogState& state);

}  // namespace lumenwick::watchdog
