/*
 * Runs a service that does nothing but report itself running and wait for a stop. The dispatcher
 * calls service_main on its own thread, while control requests arrive in the handler, which wakes
 * service_main through the shared event.
 */
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE handle;
HANDLE stop_event;

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  ::SetServiceStatus(handle, &s);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  if (code != SERVICE_CONTROL_STOP) return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  // Accepts no further controls while the stop is pending.
  report(SERVICE_STOP_PENDING, 0);
  ::SetEvent(stop_event);
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // Created before the handler is registered, so a stop request finds an event to set.
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  handle = ::RegisterServiceCtrlHandlerExW(L"LumenwickMinimalService", &control, nullptr);
  if (handle == nullptr) return;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  ::WaitForSingleObject(stop_event, INFINITE);
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"LumenwickMinimalService"), &service_main}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
