#pragma once
// Inside the control server: one accepted connection as the HTTP/1 and HTTP/2
// halves see it. Everything here except request_stop() and stop_requested
// is used on the connection's strand only.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/control_server.hpp"
#include "service/router.hpp"

namespace lumenwick::server_detail {

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(boost::asio::any_io_executor connection_strand, boost::asio::ip::tcp::socket accepted,
             boost::asio::any_io_executor handlers, std::shared_ptr<const Router> routes,
             const ServerLimits& server_limits)
      : strand(std::move(connection_strand)),
        socket(std::move(accepted)),
        handler_executor(std::move(handlers)),
        router(std::move(routes)),
        limits(server_limits) {}

  // Where everything of this connection runs. The socket itself is bound to
  // the plain executor: I/O objects on a strand pay for work tracking on every
  // operation, while completions reach the strand through the coroutine anyway.
  boost::asio::any_io_executor strand;
  boost::asio::ip::tcp::socket socket;
  // Where HTTP/2 streams run their handlers, so one blocking handler does not
  // hold up the other streams of its connection.
  boost::asio::any_io_executor handler_executor;
  std::shared_ptr<const Router> router;
  ServerLimits limits;

  // Set at once by request_stop, so that a handler blocking the strand still
  // sees it when its reply is framed ("Connection: close").
  std::atomic<bool> stop_requested = false;
  // What the graceful stop means in the current phase (close at once, or
  // finish the requests in progress first); run on the strand after
  // stop_requested is set. A phase that finds stop_requested already set when
  // it starts acts on its own, so the action may run twice.
  std::function<void()> on_stop;

  // Any thread; idempotent.
  void request_stop();
};

// Installs a phase's stop action for the lifetime of the phase.
class StopAction {
 public:
  StopAction(Connection& connection, std::function<void()> action) : connection_(connection) {
    connection_.on_stop = std::move(action);
  }
  ~StopAction() { connection_.on_stop = nullptr; }
  StopAction(const StopAction&) = delete;
  StopAction& operator=(const StopAction&) = delete;

 private:
  Connection& connection_;
};

using Clock = std::chrono::steady_clock;

// Calls `expire` once `deadline()` has passed; ends when `closed()`. It sleeps
// at most one `timeout` at a time, so a deadline set meanwhile one timeout
// ahead is still met, and no timer is armed per request. Cancel `timer` after
// setting a nearer deadline.
template <typename Deadline, typename Closed, typename Expire>
boost::asio::awaitable<void> watch_deadline(boost::asio::steady_timer& timer, std::chrono::milliseconds timeout,
                                            Deadline deadline, Closed closed, Expire expire) {
  while (!closed()) {
    const auto now = Clock::now();
    const auto due = deadline();
    if (due <= now) {
      expire();
      co_return;
    }
    timer.expires_at(std::min(due, now + timeout));
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

// `received`: the bytes read while looking for the HTTP/2 connection preface.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string received);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received);

}  // namespace lumenwick::server_detail
