#pragma once
// What the SCM does when the service fails and how long it waits at shutdown. The
// package cannot say it (wixl has no ServiceConfig), so the service sets it on itself.
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/result.hpp"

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
// each setting is tried, and the failure names every one that failed.
Result<void> configure_recovery(const wchar_t* service_name);

// Run once at start: configures this service; a failure costs one "[scm] " log line, nothing more.
void configure_own_recovery();

enum class ImagePathAction { left_as_it_is, quoted };
struct ImagePathOutcome {
  ImagePathAction action = ImagePathAction::left_as_it_is;
  std::wstring registered;  // the image path the SCM holds now
};

// Quotes the image path of `service_name` when quoted_image_path says so.
Result<ImagePathOutcome> quote_image_path(const wchar_t* service_name, const std::wstring& module_path);

// Run once at start: quotes this service's own image path if needed, with one "[scm] "
// log line saying so or why it could not.
void quote_own_image_path();

}  // namespace lumenwick
