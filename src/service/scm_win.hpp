#pragma once
// The SCM side: control decisions, status reports, shutdown slot, the bounded
// "[scm] " log write and the fatal exit.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/shutdown_signal.hpp"

namespace lumenwick {

inline constexpr wchar_t SERVICE_NAME[] = L"LumenwickHelperService";
// The text of every failed RegisterServiceCtrlHandlerExW / SetServiceStatus.
inline constexpr std::string_view SCM_CALL_ERROR = "IO error in winapi call";
inline constexpr std::chrono::milliseconds SCM_LOG_WAIT{500};

// shutdown_slot: holds at most one sender; a new one replaces (and so fires) the old.
void put_shutdown_sender(std::unique_ptr<ShutdownSender> sender);
void fire_shutdown();

// status_handle: the first store wins.
void store_status_handle(SERVICE_STATUS_HANDLE handle);
SERVICE_STATUS_HANDLE status_handle();

bool report_running(SERVICE_STATUS_HANDLE handle);
bool report_stopped(SERVICE_STATUS_HANDLE handle, bool failed);
void report_stop_pending();

// What the control handler does; the real one uses the functions above.
struct ControlActions {
  std::function<void()> report_stop_pending;
  std::function<void()> fire_shutdown;
  std::function<void()> pre_shutdown_pass;  // runs the pass to its end (it bounds itself)
};
DWORD handle_control(DWORD control, const ControlActions& actions);

// Appends `text` through `write` on an "scm-log" thread, waiting at most `wait`.
void scm_log_with(std::string text, std::function<void(std::string_view)> write,
                  std::chrono::milliseconds wait = SCM_LOG_WAIT);
void scm_log(std::string_view text);
[[noreturn]] void terminate_unreportable(std::string_view detail);

}  // namespace lumenwick
