/*
 * Sets how the Windows service manager restarts this service after a failure and how long it waits
 * at preshutdown, and puts quotes around the service's registered program path where they are
 * needed. Each task has a worker that takes the service name and returns text to report, and a
 * wrapper that applies it to this service and logs that text. Problems are reported as text and do
 * not stop the caller.
 */
#include "service/recovery_win.hpp"

#include <vector>

#include "platform/ascii.hpp"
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

// Call this straight after the failing call, since a later system call can replace the thread's
// last error.
std::string failed(const char* what) { return message(win::last_os_error(std::string(what) + " failed")); }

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

// Returns nothing when all three settings were applied. Each is tried even if an earlier one
// failed, and the failures are joined with "; ".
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

// Gives the quoted command line, or nothing when no change is due or the path is not this
// module's. For example, C:\My App\svc.exe --run with module C:\My App\svc.exe becomes "C:\My
// App\svc.exe" --run.
std::optional<std::wstring> quoted_image_path(std::wstring_view image_path, std::wstring_view module_path) {
  if (image_path.empty() || image_path.front() == L'"' || image_path.find_first_of(L" \t") == std::wstring_view::npos)
    return std::nullopt;
  if (module_path.empty() || image_path.size() < module_path.size()) return std::nullopt;
  const std::wstring_view program = image_path.substr(0, module_path.size());
  const std::wstring_view rest = image_path.substr(module_path.size());
  // The space check keeps a longer name, such as svc.exe2, from passing as svc.exe with arguments.
  if (!ascii_equal_ignoring_case(program, module_path) || (!rest.empty() && rest.front() != L' ')) return std::nullopt;
  return L"\"" + std::wstring(program) + L"\"" + std::wstring(rest);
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

// Returns nothing when there is nothing to change; text can mean success as well as failure,
// unlike in configure_recovery.
std::optional<std::string> quote_image_path(const wchar_t* service_name, const std::wstring& module_path) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return "image path not checked: " + failed("OpenSCManagerW");
  const win::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), service_name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
  if (!service) return "image path not checked: " + failed("OpenServiceW");
  // The first query has no buffer and is expected to fail; it only yields the size needed.
  DWORD size = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  // The strings that config points to lie in this buffer too, so it must outlive their use.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (size == 0 || !::QueryServiceConfigW(service.get(), config, size, &size))
    return "image path not checked: " + failed("QueryServiceConfigW");
  if (config->lpBinaryPathName == nullptr) return std::nullopt;
  const auto quoted = quoted_image_path(config->lpBinaryPathName, module_path);
  if (!quoted) return std::nullopt;
  // SERVICE_NO_CHANGE and the null arguments leave the other settings as they are.
  if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted->c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return "image path not quoted: " + failed("ChangeServiceConfigW");
  return "image path quoted: " + win::to_utf8(*quoted);
}

void quote_own_image_path() {
  const auto module = own_module_path();
  if (!module) return;
  if (const auto done = quote_image_path(SERVICE_NAME, *module)) scm_log("[scm] " + *done);
}

}  // namespace lumenwick
