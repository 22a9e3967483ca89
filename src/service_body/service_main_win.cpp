#include "service_body/service_main_win.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "helper_log/log_writer_win.hpp"
#include "platform/no_destructor.hpp"
#include "platform/win/text.hpp"
#include "service/scm_win.hpp"
#include "service_body/service_body_win.hpp"

namespace lumenwick {
namespace {

// Blocking work is rare and short (start-up probe, pipe-probe requests, name
// resolution of the port probe): a few threads suffice.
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
  explicit RunTimes(unsigned threads) : io(static_cast<int>(threads)), blocking(BLOCKING_THREADS) {}
  boost::asio::io_context io;
  boost::asio::thread_pool blocking;
};

void WINAPI service_main(DWORD, LPWSTR*) {
  RunTimes* runtimes = nullptr;
  std::vector<std::thread> workers;
  try {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    static NoDestructor<RunTimes> made(threads);
    runtimes = made.get();
    auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        runtimes->io.get_executor());
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io = runtimes->io, guard] { io.run(); });
  } catch (const std::exception& e) {
    terminate_unreportable(std::string("the asynchronous run time could not be created: ") + e.what());
  }
  auto& io = runtimes->io;

  try {
    auto done = boost::asio::co_spawn(io, run_service(RunTime{io.get_executor(), runtimes->blocking.get_executor()}),
                                      boost::asio::use_future);
    done.get();
  } catch (...) {
    // run_service handles its failures itself; nothing can be reported past Stopped.
  }

  // Zero grace period: stop the workers, leave blocking work running.
  io.stop();
  for (auto& t : workers) t.join();
  runtimes->blocking.stop();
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
