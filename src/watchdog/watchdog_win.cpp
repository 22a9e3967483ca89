#include "watchdog/watchdog_win.hpp"

#include "helper_log/log_writer_win.hpp"
#include "watchdog/port_probe.hpp"
#include "watchdog/proxy_check_win.hpp"
#include "watchdog/session_win.hpp"

namespace lumenwick::watchdog {

SystemHost::SystemHost(WatchdogWiring wiring) : wiring_(std::move(wiring)) {}

std::optional<std::string> SystemHost::console_user_sid() { return watchdog::console_user_sid(); }
LockProbe SystemHost::probe_app_alive_lock(const std::string& sid) { return watchdog::probe_app_alive_lock(sid); }
std::optional<OwnerMarker> SystemHost::read_owner_marker() { return watchdog::read_owner_marker(); }
void SystemHost::delete_owner_marker(const std::string& sid) { watchdog::delete_owner_marker(sid); }
void SystemHost::set_aside_owner_marker(const std::string& sid) { watchdog::set_aside_owner_marker(sid); }
Result<ProxySnapshot> SystemHost::read_proxy_snapshot(const std::string& sid) {
  return watchdog::read_proxy_snapshot(sid);
}
Result<void> SystemHost::disable_user_proxy(const std::string& sid) {
  return watchdog::disable_user_proxy(sid);
}
boost::asio::awaitable<bool> SystemHost::port_accepts(std::vector<ProxyEndpoint> endpoints, milliseconds limit) {
  return tcp_port_accepts(wiring_.blocking, std::move(endpoints), limit);
}
bool SystemHost::core_running() { return !wiring_.core_running || wiring_.core_running(); }
MonoTime SystemHost::now() { return std::chrono::steady_clock::now(); }
std::int64_t SystemHost::unix_now_ms() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::floor<milliseconds>(since_1970).count());
}
boost::asio::awaitable<void> SystemHost::sleep_for(milliseconds duration) { return timer_sleep(duration); }
void SystemHost::log(std::string_view message) { watchdog_line(message); }

boost::asio::awaitable<void> watchdog_task(WatchdogWiring wiring) {
  // The host lives in this coroutine's frame, so the reference handed on stays valid across
  // suspensions.
  SystemHost host(std::move(wiring));
  co_await watchdog_task(host, process_watchdog_state());
}

boost::asio::awaitable<void> pre_shutdown_pass(WatchdogWiring wiring) {
  SystemHost host(std::move(wiring));
  co_await pre_shutdown_pass(host, process_watchdog_state());
}

}  // namespace lumenwick::watchdog
