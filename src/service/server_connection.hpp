#pragma once
// Inside the control server: one accepted connection as the HTTP/1 and HTTP/2
// halves see it. The HTTP/2 half runs on the connection's strand. The preface
// read and HTTP/1 run as one coroutine on the plain executor, which needs no
// strand round trip per request; the only other threads that touch their
// socket and timers are the watchdog and stop actions, so those, and the
// coroutine's calls on them, hold `io_mutex`.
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
#include <mutex>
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

  // Where the HTTP/2 half runs. The socket itself is bound to the plain
  // executor: I/O objects on a strand pay for work tracking on every
  // operation, while completions reach the strand through the coroutine anyway.
  boost::asio::any_io_executor strand;
  boost::asio::ip::tcp::socket socket;
  // The plain executor: where the preface read and HTTP/1 run, and where
  // HTTP/2 streams run their handlers, so one blocking handler does not hold
  // up the other streams of its connection.
  boost::asio::any_io_executor handler_executor;
  std::shared_ptr<const Router> router;
  ServerLimits limits;

  // Set at once by request_stop, so that a handler blocking the strand still
  // sees it when its reply is framed ("Connection: close").
  std::atomic<bool> stop_requested = false;
  // What the graceful stop means in the current phase (close at once, or
  // finish the requests in progress first); run on the strand, holding
  // stop_mutex, after stop_requested is set. A phase that finds
  // stop_requested already set when it starts acts on its own, so the action
  // may run twice.
  std::function<void()> on_stop;
  std::mutex stop_mutex;  // guards on_stop
  std::mutex io_mutex;    // see the top of this file

  // Any thread; idempotent.
  void request_stop();

  // Any thread.
  void close_socket() {
    std::lock_guard lock(io_mutex);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // async_read_some and async_write_some, started holding io_mutex (which is
  // not held while they wait).
  template <typename MutableBuffers>
  auto read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);  // copied by the call
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::lock_guard lock(io_mutex);
          socket.async_read_some(buffers, std::move(handler));
        },
        token);
  }
  template <typename ConstBuffers>
  auto write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::lock_guard lock(io_mutex);
          socket.async_write_some(buffers, std::move(handler));
        },
        token);
  }
};

// Installs a phase's stop action for the lifetime of the phase.
class StopAction {
 public:
  StopAction(Connection& connection, std::function<void()> action) : connection_(connection) {
    std::lock_guard lock(connection_.stop_mutex);
    connection_.on_stop = std::move(action);
  }
  ~StopAction() {
    std::lock_guard lock(connection_.stop_mutex);
    connection_.on_stop = nullptr;
  }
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
