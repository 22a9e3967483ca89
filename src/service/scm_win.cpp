/*
 * Carries a stop from the SCM to the service body and the service's state back to the SCM. The
 * body leaves a sender in a mutex-guarded slot and the status handle in an atomic cell; a control
 * reports Stop pending through that handle and then fires the sender. Log lines are written on a
 * thread of their own with a bounded wait, so that a stuck write cannot hold up a control or the
 * fatal exit.
 */
#include "service/scm_win.hpp"

#include <utility>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "helper_log/log_writer_win.hpp"
#include "platform/win/text.hpp"
#include "platform/scope_exit.hpp"

namespace lumenwick {
namespace {

std::mutex shutdown_slot_mutex;
std::unique_ptr<ShutdownSender> shutdown_slot;

std::atomic<SERVICE_STATUS_HANDLE> status_cell{nullptr};

SERVICE_STATUS make_status(DWORD state, DWORD accepted, DWORD win32_exit, DWORD specific_exit,
                           std::chrono::milliseconds wait_hint) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = win32_exit;
  s.dwServiceSpecificExitCode = specific_exit;
  s.dwCheckPoint = 0;
  s.dwWaitHint = static_cast<DWORD>(wait_hint.count());
  return s;
}

bool set_status(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS status) {
  return ::SetServiceStatus(handle, &status) != FALSE;
}

}  // namespace

void put_shutdown_sender(std::unique_ptr<ShutdownSender> sender) {
  std::unique_ptr<ShutdownSender> previous;
  {
    std::lock_guard lock(shutdown_slot_mutex);
    previous = std::exchange(shutdown_slot, std::move(sender));
  }
  // `previous` is dropped here, outside the lock.
}

// Takes the sender out under the lock and fires it outside. A second call finds the slot empty and
// does nothing.
void fire_shutdown() {
  std::unique_ptr<ShutdownSender> sender;
  {
    std::lock_guard lock(shutdown_slot_mutex);
    sender = std::move(shutdown_slot);
  }
  if (sender) sender->fire();
}

void store_status_handle(SERVICE_STATUS_HANDLE handle) {
  // The exchange succeeds only while the cell is still null, so a later handle is ignored.
  SERVICE_STATUS_HANDLE expected = nullptr;
  status_cell.compare_exchange_strong(expected, handle);
}

SERVICE_STATUS_HANDLE status_handle() { return status_cell.load(); }

bool report_running(SERVICE_STATUS_HANDLE handle) {
  return set_status(handle, make_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN,
                                        NO_ERROR, 0, std::chrono::milliseconds(0)));
}

// The SCM reads the service-specific code, here 1, only beside ERROR_SERVICE_SPECIFIC_ERROR.
bool report_stopped(SERVICE_STATUS_HANDLE handle, bool failed) {
  return set_status(handle, failed ? make_status(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1,
                                                 std::chrono::milliseconds(0))
                                   : make_status(SERVICE_STOPPED, 0, NO_ERROR, 0, std::chrono::milliseconds(0)));
}

void report_stop_pending() {
  // Without a stored handle there is nothing to report to, and the stop goes on regardless.
  if (const auto handle = status_handle())
    (void)set_status(handle, make_status(SERVICE_STOP_PENDING, 0, NO_ERROR, 0, std::chrono::milliseconds(5000)));
}

DWORD handle_control(DWORD control, const ControlActions& actions) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      actions.report_stop_pending();
      actions.fire_shutdown();
      return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
      // The pass runs while the service still counts as running; the 5 s hint of Stop pending
      // starts only after it.
      actions.pre_shutdown_pass();
      actions.report_stop_pending();
      actions.fire_shutdown();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void scm_log_with(std::string text, std::function<void(std::string_view)> write, std::chrono::milliseconds wait) {
  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the writer, which may outlive this call: if a write takes 2 s and `wait` is 500
  // ms, the caller is gone when `done` is set.
  auto completion = std::make_shared<Completion>();
  try {
    std::thread writer([completion, text = std::move(text), write = std::move(write)] {
      win::name_this_thread(L"scm-log");
      // Signals on every exit of the thread, also when the write throws.
      const ScopeExit signal([&c = *completion] {
        std::lock_guard lock(c.mutex);
        c.done = true;
        c.cv.notify_all();
      });
      // An exception leaving the thread's function would end the process.
      try {
        write(text);
      } catch (...) {
      }
    });
    writer.detach();  // a write still going after the wait is left to finish alone
  } catch (...) {
    return;  // no thread: the line is dropped
  }
  std::unique_lock lock(completion->mutex);
  // The predicate covers a writer that finished before the wait began, as well as spurious
  // wakeups.
  completion->cv.wait_for(lock, wait, [&] { return completion->done; });
}

void scm_log(std::string_view text) { scm_log_with(std::string(text), &append_log_line); }

void terminate_unreportable(std::string_view detail) {
  std::string text = "[scm] unreportable failure, terminating to release the EXE: ";
  text += detail;
  // Returns after SCM_LOG_WAIT at the latest, so the exit below is reached even if the log is
  // stuck.
  scm_log(text);
  // Not std::exit: worker threads may still run, and static destructors must not race them.
  std::fflush(nullptr);
  ::ExitProcess(1);
}

}  // namespace lumenwick
