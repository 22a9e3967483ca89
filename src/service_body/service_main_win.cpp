#include "service_body/service_main_win.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "helper_log/log_writer_win.hpp"
#include "platform/no_destructor.hpp"
#include "platform/on_demand_pool.hpp"
#include "platform/win/text.hpp"
#include "service/scm_win.hpp"
#include "service_body/service_body_win.hpp"

namespace lumenwick {
namespace {

// Blocking work is rare and short (start-up probe, pipe-probe requests, name
// resolution of the port probe): a few threads at most, and none while there is none.
constexpr std::size_t BLOCKING_THREADS = 4;

// Runs the pre-shutdown pass on a private single-threaded run time; skipped if
// that run time cannot be built.
void run_pass_privately() {
  try {
    boost::asio::io_context private_runtime(1);
    boost::asio::co_spawn(private_runtime, pre_shutdown_pass(), boost::asio::detached);
    private_runtime.run();
  } catch (...) {
  }
  // The machine may end the process before the stop completes; this run did end cleanly.
  mark_run_ended();
}

// The service's two run times. Neither is ever destroyed: a core control job
// still running may post its reply to `io`, and the pool's destructor would
// wait for blocking work (a pipe probe). The process ends without running
// static destructors (run_service_dispatcher), so threads still using them
// at exit are safe.
struct RunTimes {
  // One client on loopback: the service thread is the one I/O thread; whatever
  // blocks runs elsewhere (blocking pool, caller lookup, core control).
  boost::asio::io_context io{1};
  OnDemandPool blocking{BLOCKING_THREADS, win::named_thread_start(L"blocking")};
};

// Runs until run_service ends; a handler's exception does not end the service.
void serve_on_this_thread(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  win::name_this_thread(L"io");
  RunTimes* runtimes = nullptr;
  try {
    static NoDestructor<RunTimes> made;
    runtimes = made.get();
  } catch (const std::exception& e) {
    terminate_unreportable(std::string("the asynchronous run time could not be created: ") + e.what());
  }
  auto& io = runtimes->io;
  // run_service handles its failures itself; nothing can be reported past Stopped.
  // Zero grace period: once it ends, the I/O thread stops, blocking work runs on.
  boost::asio::co_spawn(io, run_service(RunTime{io.get_executor(), runtimes->blocking.get_executor()}),
                        [&io](std::exception_ptr) { io.stop(); });
  serve_on_this_thread(io);
}

}  // namespace

DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  static const ControlActions real{&report_stop_pending, &fire_shutdown, &run_pass_privately};
  return handle_control(control, real);
}

int run_service_dispatcher() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(SERVICE_NAME), &service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) {
    // The dispatcher returns once Stopped is reported, while the service thread may still
    // be joining its workers. Returning from main would run static destructors beside
    // those exiting threads (seen deadlocking in the pthread key cleanup, the process
    // then lingering until the SCM kills it), so end the process here without them.
    std::fflush(nullptr);
    ::ExitProcess(0);
  }
  const DWORD code = ::GetLastError();
  std::fprintf(stderr, "Error: could not connect to the service control manager (StartServiceCtrlDispatcherW): %s\n",
               os_error(code).text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace lumenwick
