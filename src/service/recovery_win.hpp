#pragma once
// What the SCM does when the service fails and how long it waits at shutdown. The
// package cannot say it (wixl has no ServiceConfig), so the service sets it on itself.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick {

// Restart after 5 s, 5 s and 60 s; the failure count starts again after a day.
inline constexpr std::chrono::seconds FAILURE_RESET_PERIOD{86400};
// The watchdog's pass (at most 5 s), then the stop (Stop pending hints 5 s), with room to spare.
inline constexpr std::chrono::milliseconds PRESHUTDOWN_TIMEOUT{15000};

// The restart actions, for SERVICE_CONFIG_FAILURE_ACTIONS.
SERVICE_FAILURE_ACTIONSW recovery_failure_actions();
// For SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: the actions run also when the service
// reports Stopped with a non-zero Win32 exit code (a failed body, such as a bind
// failure, reports 1066 with service-specific 1), not only when its process ends
// without reporting Stopped. A normal stop reports 0 and is not restarted.
SERVICE_FAILURE_ACTIONS_FLAG recovery_failure_actions_flag();

// Sets the failure actions, their flag and the preshutdown time-out of `service_name`;
// what failed, if anything.
std::optional<std::string> configure_recovery(const wchar_t* service_name);

// Run once at start: configures this service; a failure costs one "[scm] " log line, nothing more.
void configure_own_recovery();

// The service's image path as it should be registered, when `image_path` (as the SCM
// holds it) is the program `module_path` unquoted with a space in it: an unquoted
// "C:\Program Files\Lumenwick\lumenwick_helper.exe" would let the SCM try
// "C:\Program.exe" first. Nothing when it is quoted, has no space, or is not this program.
std::optional<std::wstring> quoted_image_path(std::wstring_view image_path, std::wstring_view module_path);

// Quotes the image path of `service_name` when quoted_image_path says so; what was done
// or what failed, for the log; nothing when nothing was needed.
std::optional<std::string> quote_image_path(const wchar_t* service_name, const std::wstring& module_path);

// Run once at start: quotes this service's own image path if needed, with one "[scm] "
// log line saying so or why it could not.
void quote_own_image_path();

}  // namespace lumenwick
