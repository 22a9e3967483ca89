#include "watchdog/watchdog.hpp"

#include "watchdog/squat.hpp"

#include <algorithm>

#include "platform/file_trust.hpp"
#include "watchdog/marker.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick::watchdog {
namespace {

constexpr std::string_view LABEL_DIRECT = "direct";
constexpr std::string_view LABEL_AFTER_CONFIRMATION = "after-confirmation";

// The views may point into temporaries such as std::to_string results: those live until the
// calling expression ends, and the text is copied before that.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// The schema-2 checks in their order; the observation when all pass.
std::optional<Observation> observation_from(const RawMarker& marker, std::int64_t now_unix_ms, MonoTime now) {
  if (!marker.host) return std::nullopt;
  // The range is checked before the cast below, which would turn 65537 into port 1.
  if (!marker.port || *marker.port < 1 || *marker.port > 65535) return std::nullopt;
  if (!marker.proxy_server || !marker.set_at) return std::nullopt;
  const auto set_at = parse_set_at(*marker.set_at);
  if (!set_at || !set_at_is_fresh(*set_at, now_unix_ms)) return std::nullopt;
  if (!is_loopback_proxy_host(*marker.host)) return std::nullopt;
  // Unix time only judges the marker's own date; the observation is stamped with `now`, and its
  // later age is measured against host.now().
  return Observation{marker.pid, *marker.proxy_server, *marker.host, static_cast<std::uint16_t>(*marker.port), now};
}

}  // namespace

std::string_view trigger_text(Trigger trigger) {
  switch (trigger) {
    case Trigger::Startup:
      return "Startup";
    case Trigger::Periodic:
      return "Periodic";
    case Trigger::Shutdown:
      return "Shutdown";
  }
  return "?";
}

// The two waiting calls are cut to the time left and throw PassAbandoned when it is used up; the
// other calls go straight through and are not bounded. `inner` is held by reference and must
// outlive this object.
DeadlineHost::DeadlineHost(WatchdogHost& inner, MonoTime deadline) : inner_(inner), deadline_(deadline) {}

std::optional<std::string> DeadlineHost::console_user_sid() { return inner_.console_user_sid(); }
LockProbe DeadlineHost::probe_app_alive_lock(const std::string& sid) { return inner_.probe_app_alive_lock(sid); }
std::optional<OwnerMarker> DeadlineHost::read_owner_marker() { return inner_.read_owner_marker(); }
void DeadlineHost::delete_owner_marker(const std::string& sid) { inner_.delete_owner_marker(sid); }
void DeadlineHost::set_aside_owner_marker(const std::string& sid) { inner_.set_aside_owner_marker(sid); }
Result<ProxySnapshot> DeadlineHost::read_proxy_snapshot(const std::string& sid) {
  return inner_.read_proxy_snapshot(sid);
}
Result<void> DeadlineHost::disable_user_proxy(const std::string& sid) {
  return inner_.disable_user_proxy(sid);
}
bool DeadlineHost::core_running() { return inner_.core_running(); }
MonoTime DeadlineHost::now() { return inner_.now(); }
std::int64_t DeadlineHost::unix_now_ms() { return inner_.unix_now_ms(); }
void DeadlineHost::log(std::string_view message) { inner_.log(message); }

boost::asio::awaitable<bool> DeadlineHost::port_accepts(std::vector<ProxyEndpoint> endpoints, milliseconds limit) {
  const milliseconds left = time_left();
  const bool accepted = co_await inner_.port_accepts(std::move(endpoints), std::min(limit, left));
  // A "no" at or past the deadline may only mean that the probe was cut short, so it must not pass
  // for a dead port; a "yes" holds however late it comes.
  if (!accepted && inner_.now() >= deadline_) throw PassAbandoned{};
  co_return accepted;
}

boost::asio::awaitable<void> DeadlineHost::sleep_for(milliseconds duration) {
  const milliseconds left = time_left();
  // With 500 ms left, a wait of 500 ms or more sleeps those 500 ms and then throws.
  if (duration < left) {
    co_await inner_.sleep_for(duration);
    co_return;
  }
  co_await inner_.sleep_for(left);
  throw PassAbandoned{};
}

milliseconds DeadlineHost::time_left() {
  // Rounded up, so a remaining 0.3 ms counts as 1 ms and not as expired.
  const auto left = std::chrono::ceil<milliseconds>(deadline_ - inner_.now());
  if (left <= milliseconds::zero()) throw PassAbandoned{};
  return left;
}

std::optional<Observation> ObservationTable::find(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  // A copy made under the lock: a reference could dangle after a remove on another thread.
  return it->second;
}

void ObservationTable::put(const std::string& sid, Observation observation) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(sid, std::move(observation));
}

void ObservationTable::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  entries_.erase(sid);
}

// The test and the reset or replacement happen under one lock, so a record confirms a single
// cleanup. A candidate for another user or proxy text, or one that comes before PENDING_MIN_AGE
// has passed, takes the record's place, and the age then counts from its own `since`.
bool PendingRecord::confirm_or_replace(PendingCleanup candidate) {
  std::lock_guard lock(mutex_);
  if (record_ && record_->sid == candidate.sid && record_->proxy_server == candidate.proxy_server &&
      candidate.since - record_->since >= PENDING_MIN_AGE) {
    record_.reset();
    return true;
  }
  record_ = std::move(candidate);
  return false;
}

void PendingRecord::clear() {
  std::lock_guard lock(mutex_);
  record_.reset();
}

void PendingRecord::clear_for(const std::string& sid) {
  std::lock_guard lock(mutex_);
  if (record_ && record_->sid == sid) record_.reset();
}

std::optional<PendingCleanup> PendingRecord::get() const {
  std::lock_guard lock(mutex_);
  return record_;
}

WatchdogState& process_watchdog_state() {
  // Built on the first call, which the language makes thread-safe; later callers share the same
  // object.
  static NoDestructor<WatchdogState> state;
  return *state;
}

std::string pid_text(const std::optional<std::int64_t>& pid) { return pid ? std::to_string(*pid) : "?"; }

std::vector<ProxyEndpoint> probe_endpoints(const Observation& observation, const std::vector<ProxyEndpoint>& registry) {
  std::vector<ProxyEndpoint> endpoints;
  const auto add = [&endpoints](const ProxyEndpoint& endpoint) {
    if (endpoints.size() < MAX_PROBE_ENDPOINTS && is_loopback_proxy_host(endpoint.host) &&
        std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
      endpoints.push_back(endpoint);
  };
  // Goes first, so the cap on the list cannot push out the observed port.
  add(ProxyEndpoint{observation.host, observation.port});
  for (const ProxyEndpoint& endpoint : registry) add(endpoint);
  return endpoints;
}

void record_observation(WatchdogHost& host, WatchdogState& state, const std::string& sid) {
  const auto file = host.read_owner_marker();
  // Any user can write the one marker of the machine: only the console user's own, or
  // one an administrator wrote, speaks for that user. Someone else's would keep the
  // live client from writing its own: it goes aside.
  if (file && marker_is_squatted(file->owner_sid, sid)) {
    host.set_aside_owner_marker(sid);
    return;
  }
  if (!file || file->text.empty() || !owner_is_trusted(file->owner_sid, sid)) return;
  // The JSON reader rejects invalid UTF-8 anywhere in the document, so a marker that
  // is not UTF-8 ends here as invalid.
  const auto marker = read_raw_marker(file->text);
  if (!marker || !marker->schema_version) return;
  if (*marker->schema_version == 1) {
    host.log(concat({"marker schema v1 (legacy) for user ", sid,
                     " — not promoted to observation; awaiting v2 GUI rewrite"}));
    return;
  }
  if (*marker->schema_version != 2) return;
  auto observation = observation_from(*marker, host.unix_now_ms(), host.now());
  // An observation stored earlier stays when this marker is unusable, and goes on ageing.
  if (!observation) return;
  host.log(concat({"observed alive: sid=", sid, " pid=", pid_text(observation->pid), " proxy=",
                   observation->proxy_server}));
  state.observations.put(sid, std::move(*observation));
}

void forget_user(WatchdogState& state, const std::string& sid) {
  state.observations.remove(sid);
  state.pending.clear_for(sid);
}

namespace {

boost::asio::awaitable<Verdict> assess_user(WatchdogHost& host, WatchdogState& state, Trigger trigger,
                                            std::string sid) {
  std::optional<Observation> observation;
  if (trigger != Trigger::Shutdown) {
    switch (host.probe_app_alive_lock(sid)) {
      case LockProbe::Held:
        record_observation(host, state, sid);
        co_return Bail{reason::GUI_ALIVE};
      case LockProbe::Failed:
        co_return Bail{reason::LOCK_PROBE_FAILED};
      case LockProbe::Absent:
      case LockProbe::Free:
        break;
    }
    observation = state.observations.find(sid);
    if (!observation || host.now() - observation->observed_at > OBSERVATION_MAX_AGE) {
      forget_user(state, sid);
      co_return Bail{reason::NO_PRIOR_OBSERVATION_OR_STALE};
    }
  } else {
    observation = state.observations.find(sid);
    if (!observation) co_return Bail{reason::NO_PRIOR_OBSERVATION};
  }

  const auto read = host.read_proxy_snapshot(sid);
  if (!read) co_return Bail{reason::REGISTRY_READ_FAILED};
  const ProxySnapshot* snapshot = &*read;
  // Each of these shows the user's settings are no longer the client's: forget it.
  const auto forget_and_bail = [&](std::string_view why) {
    forget_user(state, sid);
    return Bail{why};
  };
  if (!snapshot->proxy_enabled) co_return forget_and_bail(reason::PROXY_DISABLED);
  if (!snapshot->proxy_server) co_return forget_and_bail(reason::PROXY_SERVER_EMPTY);
  if (snapshot->auto_config_url) co_return forget_and_bail(reason::AUTO_CONFIG_URL_SET);
  const auto endpoints = parse_proxy_server(*snapshot->proxy_server);
  if (endpoints.empty()) co_return Bail{reason::PROXY_SERVER_UNPARSABLE};
  for (const ProxyEndpoint& endpoint : endpoints) {
    if (!is_loopback_proxy_host(endpoint.host)) co_return forget_and_bail(reason::NON_LOOPBACK_PROXY);
  }
  if (*snapshot->proxy_server != observation->proxy_server) co_return forget_and_bail(reason::REGISTRY_CHANGED);

  const Cleanup cleanup{sid, observation->observed_at, observation->pid};
  if (trigger == Trigger::Shutdown) co_return cleanup;

  // Something still serving the client's port, or any port the proxy names, means the
  // proxy is not dead residue.
  if (co_await host.port_accepts(probe_endpoints(*observation, endpoints), PORT_PROBE_LIMIT)) {
    if (host.core_running()) co_return Bail{reason::ORPHAN_CORE_ALIVE};
    co_return forget_and_bail(reason::ALIEN_OWNER);
  }

  if (state.pending.confirm_or_replace(PendingCleanup{sid, *snapshot->proxy_server, host.now()})) co_return cleanup;
  co_return Pending{};
}

}  // namespace

boost::asio::awaitable<Verdict> assess(WatchdogHost& host, WatchdogState& state, Trigger trigger) {
  const auto sid = host.console_user_sid();
  if (!sid) co_return Bail{reason::NO_CONSOLE_USER};
  Verdict verdict = co_await assess_user(host, state, trigger, *sid);
  // A client that came back, or anything else that is not residue, ends the suspicion.
  if (!std::holds_alternative<Pending>(verdict)) state.pending.clear_for(*sid);
  co_return verdict;
}

void switch_off(WatchdogHost& host, WatchdogState& state, const std::string& sid, MonoTime observed_at,
                const std::optional<std::int64_t>& pid, std::string_view label) {
  const auto age = std::max(std::chrono::duration_cast<milliseconds>(host.now() - observed_at), milliseconds::zero());
  const std::string pid_str = pid_text(pid);
  if (const auto done = host.disable_user_proxy(sid); !done) {
    host.log(concat({"cleanup failed (", label, ") pid=", pid_str, ": ", message(done.failure())}));
    return;
  }
  host.log(concat({"cleaned ProxyEnable=0 (", label, "): observed alive ", std::to_string(age.count()),
                   "ms ago pid=", pid_str}));
  host.delete_owner_marker(sid);
  state.observations.remove(sid);
  state.pending.clear();
}

boost::asio::awaitable<void> run_check(WatchdogHost& host, WatchdogState& state, Trigger trigger) {
  const Verdict first = co_await assess(host, state, trigger);
  if (const auto* cleanup = std::get_if<Cleanup>(&first)) {
    switch_off(host, state, cleanup->sid, cleanup->observed_at, cleanup->pid, LABEL_DIRECT);
    co_return;
  }
  if (const auto* bail = std::get_if<Bail>(&first)) {
    // An empty console and a proxy that is off are the normal state: not worth a line.
    if (bail->reason != reason::PROXY_DISABLED && bail->reason != reason::NO_CONSOLE_USER)
      host.log(concat({"bail(", trigger_text(trigger), "): ", bail->reason}));
    co_return;
  }
  host.log(concat({"pending(", trigger_text(trigger), "): residue suspected, awaiting 30s confirmation"}));
  if (trigger == Trigger::Shutdown) co_return;
  co_await host.sleep_for(CONFIRMATION_WAIT);
  // The checks run again from the start, console user included, so a client that came back during
  // the wait stops the cleanup. If this gives Pending once more, the record stays, and a later
  // check can confirm it in its first assessment and log it as direct.
  const Verdict second = co_await assess(host, state, trigger);
  if (const auto* cleanup = std::get_if<Cleanup>(&second))
    switch_off(host, state, cleanup->sid, cleanup->observed_at, cleanup->pid, LABEL_AFTER_CONFIRMATION);
}

boost::asio::awaitable<void> watchdog_task(WatchdogHost& host, WatchdogState& state) {
  co_await host.sleep_for(FIRST_CHECK_DELAY);
  co_await run_check(host, state, Trigger::Startup);
  // Does not return on its own. The pause starts when a check has ended, so the checks of this
  // task do not overlap.
  for (;;) {
    co_await host.sleep_for(CHECK_PAUSE);
    co_await run_check(host, state, Trigger::Periodic);
  }
}

boost::asio::awaitable<void> pre_shutdown_pass(WatchdogHost& host, WatchdogState& state) {
  // One deadline covers the marker renewal and the check together.
  DeadlineHost bounded(host, host.now() + PRE_SHUTDOWN_LIMIT);
  try {
    // A client that still runs may have renewed its marker since the last check.
    if (const auto sid = bounded.console_user_sid(); sid && bounded.probe_app_alive_lock(*sid) == LockProbe::Held)
      record_observation(bounded, state, *sid);
    co_await run_check(bounded, state, Trigger::Shutdown);
  } catch (const PassAbandoned&) {
    // Out of time while waiting: nothing more is done.
  }
}

}  // namespace lumenwick::watchdog
