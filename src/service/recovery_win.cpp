#include "service/recovery_win.hpp"

#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"
#include "service/scm_win.hpp"

namespace lumenwick {
namespace {

// ChangeServiceConfig2W takes a non-const pointer and does not write through it.
SC_ACTION restart_actions[] = {
    {SC_ACTION_RESTART, 5000},
    {SC_ACTION_RESTART, 5000},
    {SC_ACTION_RESTART, 60000},
};

std::string failed(const char* what) { return message(win::last_os_error(std::string(what) + " failed")); }

}  // namespace

SERVICE_FAILURE_ACTIONS_FLAG recovery_failure_actions_flag() { return SERVICE_FAILURE_ACTIONS_FLAG{TRUE}; }

SERVICE_FAILURE_ACTIONSW recovery_failure_actions() {
  SERVICE_FAILURE_ACTIONSW info{};
  info.dwResetPeriod = static_cast<DWORD>(FAILURE_RESET_PERIOD.count());
  info.cActions = static_cast<DWORD>(std::size(restart_actions));
  info.lpsaActions = restart_actions;
  return info;
}

std::optional<std::string> configure_recovery(const wchar_t* service_name) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return failed("OpenSCManagerW");
  // Restart actions need SERVICE_START besides SERVICE_CHANGE_CONFIG.
  const win::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), service_name, SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service) return failed("OpenServiceW");

  std::optional<std::string> failure;
  const auto note = [&failure](const char* what) {
    const std::string text = failed(what);
    failure = failure ? *failure + "; " + text : text;
  };
  SERVICE_FAILURE_ACTIONSW actions = recovery_failure_actions();
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
    note("setting the failure actions");
  SERVICE_FAILURE_ACTIONS_FLAG on_error_stop = recovery_failure_actions_flag();
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error_stop))
    note("setting the failure actions flag");
  SERVICE_PRESHUTDOWN_INFO preshutdown{static_cast<DWORD>(PRESHUTDOWN_TIMEOUT.count())};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown))
    note("setting the preshutdown time-out");
  return failure;
}

void configure_own_recovery() {
  if (const auto failure = configure_recovery(SERVICE_NAME))
    scm_log("[scm] recovery settings not applied: " + *failure);
}

}  // namespace lumenwick
