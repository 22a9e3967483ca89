#include "service/recovery_win.hpp"

#include <vector>

#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"
#include "service/image_path.hpp"
#include "service/scm_win.hpp"

namespace lumenwick {
namespace {

// ChangeServiceConfig2W takes a non-const pointer and does not write through it.
SC_ACTION restart_actions[] = {
    {SC_ACTION_RESTART, 5000},
    {SC_ACTION_RESTART, 5000},
    {SC_ACTION_RESTART, 60000},
};

OsError failed(const char* what) { return win::last_os_error(std::string(what) + " failed"); }

// The failure of `what`, read as part of `doing`.
Failure failed_while(const char* doing, const char* what) {
  Failure failure(failed(what));
  failure.within(doing);
  return failure;
}

}  // namespace

// With TRUE the failure actions also run when the service stops itself with an error code, not
// only when its process dies.
SERVICE_FAILURE_ACTIONS_FLAG recovery_failure_actions_flag() { return SERVICE_FAILURE_ACTIONS_FLAG{TRUE}; }

// The result points into restart_actions, which has static storage, so it stays valid after the
// return. The delays are in milliseconds: 5 s, 5 s, then 60 s, and the last action repeats for
// further failures.
SERVICE_FAILURE_ACTIONSW recovery_failure_actions() {
  SERVICE_FAILURE_ACTIONSW info{};
  info.dwResetPeriod = static_cast<DWORD>(FAILURE_RESET_PERIOD.count());
  info.cActions = static_cast<DWORD>(std::size(restart_actions));
  info.lpsaActions = restart_actions;
  return info;
}

Result<void> configure_recovery(const wchar_t* service_name) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return failed("OpenSCManagerW");
  // Restart actions need SERVICE_START besides SERVICE_CHANGE_CONFIG.
  const win::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), service_name, SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service) return failed("OpenServiceW");

  std::string failures;
  const auto note = [&failures](const char* what) {
    if (!failures.empty()) failures += "; ";
    failures += message(failed(what));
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
  if (!failures.empty()) return Failure(std::move(failures));
  return {};
}

void configure_own_recovery() {
  if (const auto done = configure_recovery(SERVICE_NAME); !done)
    scm_log("[scm] recovery settings not applied: " + message(done.failure()));
}

namespace {

std::optional<std::wstring> own_module_path() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A result equal to the buffer size means the path was cut short, so it is not used.
  if (n == 0 || n >= path.size()) return std::nullopt;
  path.resize(n);
  return path;
}

}  // namespace

Result<ImagePathOutcome> quote_image_path(const wchar_t* service_name, const std::wstring& module_path) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return failed_while("image path not checked", "OpenSCManagerW");
  const win::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), service_name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
  if (!service) return failed_while("image path not checked", "OpenServiceW");
  DWORD size = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (size == 0 || !::QueryServiceConfigW(service.get(), config, size, &size))
    return failed_while("image path not checked", "QueryServiceConfigW");
  const std::wstring registered = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
  const auto quoted = quoted_image_path(registered, module_path);
  if (!quoted) return ImagePathOutcome{ImagePathAction::left_as_it_is, registered};
  if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted->c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return failed_while("image path not quoted", "ChangeServiceConfigW");
  return ImagePathOutcome{ImagePathAction::quoted, *quoted};
}

void quote_own_image_path() {
  const auto module = own_module_path();
  if (!module) return;
  const auto done = quote_image_path(SERVICE_NAME, *module);
  if (!done)
    scm_log("[scm] " + message(done.failure()));
  else if (done->action == ImagePathAction::quoted)
    scm_log("[scm] image path quoted: " + win::to_utf8(done->registered));
}

}  // namespace lumenwick
