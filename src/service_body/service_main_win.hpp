#pragma once
// The process's side of the SCM: the dispatcher that runs the service and the
// control handler it registers.
#include <windows.h>

namespace lumenwick {

// Hands the process's thread to the SCM; returns the process exit code.
int run_service_dispatcher();

// The real control handler: stop, preshutdown (the watchdog's pass first) and interrogate.
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace lumenwick
