#pragma once
// Inside the control server: one accepted connection as the HTTP/1 and HTTP/2
// halves see it. Each half runs on the plain executor, without a strand,
// which spares a round through the scheduler per request: its reader (and for
// HTTP/2 its writer and the handlers' replies) run wherever they complete,
// and its stall timer and the stop action run on other threads, so whatever
// they share, the socket and the timers included, is used holding the
// connection's I/O lock (`lock_io`). The socket is reached only through the
// connection's operations, each of which says whether it takes the lock.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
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
#include <string_view>
#include <utility>

#include "platform/scope_exit.hpp"
#include "service/body_budget.hpp"
#include "service/first_bytes_queue.hpp"
#include "service/router.hpp"
#include "service/server_limits.hpp"

namespace lumenwick::server_detail {

using Clock = std::chrono::steady_clock;

// As a FirstBytesQueue node, its place among the connections that have sent
// nothing yet (the server's, which guards it and first_bytes_late).
class Connection : public std::enable_shared_from_this<Connection>, public FirstBytesQueue::Node {
 public:
  using IoLock = std::lock_guard<std::mutex>;

  Connection(boost::asio::any_io_executor plain_executor, boost::asio::ip::tcp::socket accepted,
             std::shared_ptr<const Router> routes, const ServerLimits& server_limits,
             const std::atomic<std::size_t>& open, std::shared_ptr<BodyBudget> budget)
      : executor(std::move(plain_executor)),
        router(std::move(routes)),
        limits(server_limits),
        open_connections(open),
        bodies(std::move(budget), context),
        socket_(std::move(accepted)) {}

  // Where everything of the connection runs, HTTP/2 handlers included, so
  // one blocking handler does not hold up the other streams of its connection.
  boost::asio::any_io_executor executor;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  // How many connections the server has open; it outlives their coroutines.
  const std::atomic<std::size_t>& open_connections;
  // Its endpoints and accept time, for the routes; filled before the
  // connection's coroutine starts. Who its caller is, once known.
  ConnectionContext context;
  // The request bodies this connection holds, counted for its peer.
  BodyLease bodies;
  // When the client last got on: its accept, its last reply, the last bytes
  // of a request it sent or of a reply it took; max() while a handler runs
  // for it. At the cap, the server closes the one that has got on least for
  // the longest to make room for a new one (identified callers' last; see
  // eviction.hpp). A slow upload still brings bytes, but must keep the
  // minimum body rate.
  std::atomic<Clock::time_point> progress = Clock::now();
  // Accepted beyond the connection cap with none to make room: answered
  // "busy" at once, then closed. Set before the connection's coroutine starts.
  bool refused = false;
  // Asked to close to make room for a new one. Used on the server's strand only.
  bool evicted = false;
  // Set by evict before the stop action runs: a request still coming in, or
  // a reply going out, is cut off, where a graceful stop lets it finish.
  std::atomic<bool> evicting = false;

  // Its first bytes did not come in time: it is closed, not served.
  bool first_bytes_late = false;

  // Set at once by request_stop, so that a handler that is busy still sees
  // it when its reply is framed ("Connection: close").
  std::atomic<bool> stop_requested = false;

  // Any thread; idempotent.
  void request_stop();
  // To make room: as request_stop, but a request still coming in is cut off.
  void evict() {
    evicting = true;
    request_stop();
  }
  // Makes `action` what the graceful stop means in the current phase (close
  // at once, or finish the requests in progress first) until the returned
  // guard is left. It runs after stop_requested is set. A phase that finds
  // stop_requested already set when it starts acts on its own, so the
  // action may run twice.
  [[nodiscard]] auto stop_action(std::function<void()> action) {
    set_on_stop(std::move(action));
    return ScopeExit([this] { set_on_stop(nullptr); });
  }

  // While the connection waits for its first bytes, which holds no guard:
  // a graceful stop closes it. Cleared before it goes to its protocol.
  void close_on_stop() {
    set_on_stop([this] { close_socket(); });
  }
  void clear_stop_action() { set_on_stop(nullptr); }

  // See the top of this file.
  [[nodiscard]] IoLock lock_io() { return IoLock(io_mutex_); }

  // Any thread.
  void close_socket() {
    const IoLock lock(io_mutex_);
    close_socket_holding_lock();
  }
  // The operations below that do not start an asynchronous one are called
  // holding the I/O lock.
  void close_socket_holding_lock() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  void shutdown_send(boost::system::error_code& ec) {
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  // What the non-blocking socket takes at once.
  template <typename ConstBuffers>
  std::size_t write_now(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }

  // What has already arrived, without waiting: the socket is non-blocking.
  template <typename MutableBuffers>
  std::size_t read_now(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }

  // Starts an asynchronous operation holding the I/O lock (which is not held
  // while it waits): `start(handler)` starts it.
  template <typename Signature, typename Start>
  auto start_locked(Start start, boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);  // copied by the call
    return boost::asio::async_initiate<decltype(token), Signature>(
        [this, start = std::move(start)](auto handler) mutable {
          // The operation may complete on another thread and end the
          // coroutine, this closure and perhaps the connection before the
          // unlock here: the connection is held from this stack instead.
          const auto keep = shared_from_this();
          const IoLock lock(io_mutex_);
          start(std::move(handler));
        },
        token);
  }
  template <typename MutableBuffers>
  auto read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return start_locked<void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) { socket_.async_read_some(buffers, std::move(handler)); }, ec);
  }
  // Until something can be read (or the connection has ended), holding no buffer meanwhile.
  auto wait_readable(boost::system::error_code& ec) {
    return start_locked<void(boost::system::error_code)>(
        [this](auto handler) { socket_.async_wait(boost::asio::socket_base::wait_read, std::move(handler)); }, ec);
  }
  // Calls `handler(error_code)` once something can be read or the connection
  // has ended. The caller keeps the connection alive until this returns:
  // the handler may run, and let it go, on another thread before the unlock.
  template <typename Handler>
  void when_readable(Handler handler) {
    const IoLock lock(io_mutex_);
    socket_.async_wait(boost::asio::socket_base::wait_read, std::move(handler));
  }
  template <typename ConstBuffers>
  auto write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return start_locked<void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) { socket_.async_write_some(buffers, std::move(handler)); }, ec);
  }

 private:
  void set_on_stop(std::function<void()> action) {
    const std::lock_guard lock(stop_mutex_);
    on_stop_ = std::move(action);
  }

  boost::asio::ip::tcp::socket socket_;
  std::mutex io_mutex_;    // see the top of this file
  std::mutex stop_mutex_;  // guards on_stop_, which request_stop runs holding it
  std::function<void()> on_stop_;
};

// `text` holds `value` after, in the room it had: a string refilled with
// much the same each time takes no allocation. Not assign, whose general
// path (checks for a source inside the target) costs more than the copy of
// a short field; `value` is never a view of `text`.
inline void refill(std::string& text, std::string_view value) {
  text.clear();
  text.append(value);
}

// A request head read into the request in place, field by field, as both
// protocols do: a client sends much the same head each time, so the strings
// keep the room an earlier request left in them and filling them again
// takes no allocation. `filled` counts this head's fields so far.
inline std::pair<std::string, std::string>& add_field(HttpRequest& request, std::size_t& filled,
                                                      std::string_view name, std::string_view value) {
  auto& headers = request.headers;
  if (filled == headers.size()) headers.emplace_back();
  auto& field = headers[filled++];
  refill(field.first, name);
  refill(field.second, value);
  return field;
}
// The head is whole: drops the fields an earlier request left beyond it.
inline void end_fields(HttpRequest& request, std::size_t filled) {
  request.headers.erase(request.headers.begin() + static_cast<std::ptrdiff_t>(filled), request.headers.end());
}

// The body shares the server's limits give.
inline BodyLimits body_limits(const ServerLimits& limits) {
  return {limits.max_body_bytes, limits.max_peer_body_bytes, limits.max_unidentified_body_bytes,
          limits.max_service_body_bytes};
}

// How long a connection's stall timer sleeps at most: a deadline set meanwhile
// at least this far ahead is still met without rearming the timer.
inline std::chrono::milliseconds stall_timer_period(const ServerLimits& limits) {
  return std::min(limits.stall_timeout, limits.idle_timeout);
}

// A connection half's stall timer: calls half->expire() once half->deadline()
// has passed, and ends when half->closed(). It sleeps at most stall_timer_period
// at a time, so that no timer is armed per request; after setting a deadline
// nearer than that, call deadline_nearer. Called, and calls back, holding
// the I/O lock; `half` owns `timer` and its connection, and stays alive
// while the timer waits.
template <typename Half>
void run_stall_timer(const std::shared_ptr<Half>& half, boost::asio::steady_timer& timer, Connection& c) {
  if (half->closed()) return;
  const auto now = Clock::now();
  const auto due = half->deadline();
  if (due <= now) {
    half->expire();
    return;
  }
  timer.expires_at(std::min(due, now + stall_timer_period(c.limits)));
  timer.async_wait([half, &timer, &c](boost::system::error_code) {
    const auto lock = c.lock_io();
    run_stall_timer(half, timer, c);
  });
}

// The stall timer looks again at once when `due` comes before its next look.
// Holding the I/O lock.
inline void deadline_nearer(boost::asio::steady_timer& timer, Clock::time_point due) {
  if (due < timer.expiry()) timer.cancel();
}

}  // namespace lumenwick::server_detail
