#pragma once
// The watchdog on the real machine: the system host and the two entry points the
// service uses.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "watchdog/watchdog.hpp"

namespace lumenwick::watchdog {

struct WatchdogWiring {
  // Whether the helper's core still runs; yes when it cannot tell. Empty counts as yes.
  std::function<bool()> core_running;
  // The blocking-task pool; name resolution of the port probe runs there.
  boost::asio::any_io_executor blocking;
};

// The WatchdogHost of the service: WTS, registry, files, sockets, timers, the helper log.
class SystemHost final : public WatchdogHost {
 public:
  explicit SystemHost(WatchdogWiring wiring);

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
  WatchdogWiring wiring_;
};

// The watchdog task: co_spawn once on the service's run time; never returns.
boost::asio::awaitable<void> watchdog_task(WatchdogWiring wiring);
// The Preshutdown pass: run to its end on a private single-threaded run time; at most 5 s.
boost::asio::awaitable<void> pre_shutdown_pass(WatchdogWiring wiring);

}  // namespace lumenwick::watchdog
