#include "service_body/service_body_win.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_process_win.hpp"
#include "core_process/core_slot_win.hpp"
#include "helper_log/log_writer_win.hpp"
#include "pipe_probe/probe_win.hpp"
#include "platform/result.hpp"
#include "service/control_server.hpp"
#include "service/recovery_win.hpp"
#include "service/router.hpp"
#include "service/scm_win.hpp"
#include "service/shutdown_signal.hpp"
#include "service_body/service_main_win.hpp"
#include "watchdog/watchdog_win.hpp"

namespace lumenwick {
namespace {

Route ping_route(std::string digest) {
  return Route{"ping", "", [digest = std::move(digest)](const HttpRequest&) -> RouteOutcome {
                 return text_reply(200, digest);
               }};
}

// Tried in this order for every request.
std::vector<Route> route_table(const RunTime& runtime) {
  std::vector<Route> routes;
  routes.push_back(ping_route(std::string(ALLOWED_CORE_DIGEST)));
  routes.push_back(start_route());
  routes.push_back(stop_route());
  routes.push_back(logs_route());
  routes.push_back(followed_logs_route());
  routes.push_back(status_route());
  routes.push_back(typed_start_route());
  routes.push_back(typed_stop_route());
  routes.push_back(pipe_probe_route(runtime.blocking));
  return routes;
}

// Binds, reports Running and serves until the shutdown signal.
boost::asio::awaitable<Result<void>> serve(RunTime runtime, SERVICE_STATUS_HANDLE handle,
                                           const std::shared_ptr<ShutdownSignal>& signal) {
  auto router = std::make_shared<const Router>(route_table(runtime));
  auto server = std::make_shared<ControlServer>(runtime.io, router);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), CONTROL_PORT);
  if (auto bound = server->bind(endpoint); !bound)
    co_return std::move(bound.failure().within("bind 127.0.0.1:" + std::to_string(CONTROL_PORT) + " failed"));

  if (!report_running(handle)) {
    scm_log("[scm] report Running failed after successful bind: " + std::string(SCM_CALL_ERROR));
    co_return Failure("report Running failed: " + std::string(SCM_CALL_ERROR));
  }
  // The signal may fire from the dispatcher thread at any time, even after serving ended.
  signal->on_fire([weak = std::weak_ptr<ControlServer>(server)] {
    if (auto s = weak.lock()) s->stop();
    close_core_control();  // queued starts would otherwise hold the stop
  });
  co_await server->serve();
  co_return Result<void>();
}

}  // namespace

boost::asio::awaitable<void> run_service(RunTime runtime) {
  auto signal = std::make_shared<ShutdownSignal>();
  put_shutdown_sender(std::make_unique<ShutdownSender>(signal));

  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(SERVICE_NAME, &service_control_handler, nullptr);
  if (handle == nullptr) terminate_unreportable("register control handler failed: " + std::string(SCM_CALL_ERROR));
  store_status_handle(handle);

  // Before anything is logged or the watchdog reads the client's files there.
  open_helper_log();
  mark_run_started();  // says so when the run before neither stopped nor shut down
  core_slot().send_lines_to(line_sink_all);
  report_core_ends();
  take_back_core();

  line_sink(std::string(STARTUP_MARKER));
  boost::asio::post(runtime.blocking, [] { run_startup_pipe_probe(); });
  boost::asio::post(runtime.blocking, [] { configure_own_recovery(); });
  boost::asio::post(runtime.blocking, [] { quote_own_image_path(); });
  boost::asio::co_spawn(runtime.io, watchdog::watchdog_task({&core_running, runtime.blocking}), boost::asio::detached);

  const Result<void> served = co_await serve(runtime, handle, signal);

  if (!served) scm_log("[scm] service body failed: " + message(served.failure()));
  mark_run_ended();
  if (!report_stopped(handle, !served))
    terminate_unreportable("report Stopped failed: " + std::string(SCM_CALL_ERROR));
}

boost::asio::awaitable<void> pre_shutdown_pass() {
  // A Shutdown check never probes a port, so the private run time stands in for the pool.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await watchdog::pre_shutdown_pass({&core_running, executor});
}

}  // namespace lumenwick
