#include "service/control_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <vector>

#ifdef BOOST_ASIO_HAS_EPOLL
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include "platform/heap.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_options.hpp"
#include "service/eviction.hpp"
#include "service/http1_connection.hpp"
#include "service/http2_connection.hpp"
#include "service/server_connection.hpp"

namespace lumenwick {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using server_detail::Clock;
using server_detail::Connection;

namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Most of a connection's first bytes read before it is handed to its protocol:
// a usual request head, or the HTTP/2 preface and the client's first frames.
constexpr std::size_t PREFACE_READ = 2048;
// Pause after a failed accept (e.g. out of descriptors), so the loop does not spin.
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};
// Connections beyond the cap that are being told so, at most; any further
// one is closed at once. Each is given this long to send its request.
constexpr std::size_t MAX_REFUSED_CONNECTIONS = 64;
constexpr std::chrono::milliseconds REFUSAL_TIMEOUT{1000};
// Connections taken at once after an accept completes, without a round
// through the scheduler for each: in a burst of connections, the accept loop
// would otherwise wait behind every open connection's request once per new one.
constexpr int ACCEPT_BURST = 128;
#ifdef BOOST_ASIO_HAS_EPOLL
// A wake of the listener this soon after the last one that took all it tried,
// with at least this many connections open, is taken for a burst. A client
// that connects once at a time never makes one, so its wakes spend no accept4
// on an empty listener. The gap is longer than a busy reactor round: at 1 ms,
// a server serving its 256 connections saw its listener only every few ms and
// took one connection a round, so a thousand arriving at once waited up to
// 430 ms for a first byte. A burst wrongly guessed costs one accept4.
constexpr std::chrono::milliseconds ACCEPT_BURST_GAP{100};
constexpr std::size_t ACCEPT_BURST_CONNECTIONS = 16;
#endif
// Open connections at once that count as a burst, whose memory is given
// back once three quarters of them have closed; an ordinary client's few
// never are one.
constexpr std::size_t RELEASE_AFTER_CONNECTIONS = 64;

#ifdef BOOST_ASIO_HAS_EPOLL
// A socket accept4 made non-blocking: Asio is told so instead of setting it
// again (an ioctl), and that no other descriptor shares it, so that closing
// it needs no epoll deregistration of its own.
class AcceptedSocket : public tcp::socket {
 public:
  AcceptedSocket(const asio::any_io_executor& executor, int fd, error_code& ec) : tcp::socket(executor) {
    assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto& state = impl_.get_implementation().state_;
    state = static_cast<asio::detail::socket_ops::state_type>(
        (state | asio::detail::socket_ops::non_blocking) & ~asio::detail::socket_ops::possible_dup);
  }
};
#endif

TcpEndpoint endpoint_of(const tcp::endpoint& endpoint) {
  TcpEndpoint end;
  end.port = endpoint.port();
  const auto address = endpoint.address();
  end.v6 = address.is_v6();
  if (end.v6) {
    end.address = address.to_v6().to_bytes();
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  }
  return end;
}

// The protocol's own coroutine, spawned as it is: a coroutine choosing
// between them would cost each connection one more frame.
awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::string received) {
  if (received.starts_with(HTTP2_PREFACE)) return server_detail::serve_http2(std::move(c), std::move(received));
  return server_detail::serve_http1(std::move(c), std::move(received));
}

}  // namespace

struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> routes, ServerLimits server_limits)
      : executor(std::move(ex)),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        drained(strand),
        waiting_timer(executor),
        router(std::move(routes)),
        limits(server_limits),
        bodies(std::make_shared<BodyBudget>(server_detail::body_limits(server_limits))) {}

  asio::any_io_executor executor;
  // The acceptor and the connection list live on this strand.
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // woken when the last connection has ended
  // Connections that have sent nothing yet, and the one timer that closes
  // those whose first bytes are late: due when `waiting` next is, or not
  // armed (max()). Any thread, holding waiting_mutex.
  std::mutex waiting_mutex;
  FirstBytesQueue waiting;
  asio::steady_timer waiting_timer;
  Clock::time_point waiting_timer_due = Clock::time_point::max();
  bool waiting_closed = false;  // stopping: the timer is not armed again
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::shared_ptr<BodyBudget> bodies;
  tcp::endpoint listening;  // bound; a connection's own end unless that is a wildcard
  bool stopping = false;  // set holding connections_mutex, on the strand
  // The connection list and its counts, for the strand and for a connection
  // that ends on any thread: its end is counted at once, with no round through
  // the scheduler of its own.
  std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> open_connections = 0;  // connections.size(), for the connections
  // Of `connections`, those told to close to make room, and those refused:
  // neither counts against the cap.
  std::size_t evicted = 0;
  std::size_t refused = 0;
  std::size_t busiest = 0;  // most connections open at once since the heap was last released

#ifdef BOOST_ASIO_HAS_EPOLL
  // Queues the wait for the next connection, then takes those already
  // waiting with accept4, which makes each socket non-blocking itself; the
  // wait completes when another arrives. Queued first, the wait cannot miss
  // one that is left or arrives after: queueing it has the reactor look at
  // the listener afresh (EPOLL_CTL_MOD), and its next poll reports one still
  // waiting. So a wake takes only as many as it tries, and no accept4 is
  // spent on finding the listener empty while connections come one at a
  // time; in a burst, the tries double up to ACCEPT_BURST. A failure
  // cancels the wait, so that the loop pauses.
  auto take_connections(error_code& ec) {
    auto token = asio::redirect_error(use_awaitable, ec);
    return asio::async_initiate<decltype(token), void(error_code)>(
        [this](auto handler) {
          acceptor.async_wait(tcp::acceptor::wait_read, std::move(handler));
          const auto now = Clock::now();
          const bool burst = now < last_full_take + ACCEPT_BURST_GAP && open_connections >= ACCEPT_BURST_CONNECTIONS;
          const int tries = burst ? std::min(accept_tries * 2, ACCEPT_BURST) : 1;
          for (int taken = 0; taken < tries && !stopping;) {
            tcp::endpoint peer;
            socklen_t length = static_cast<socklen_t>(peer.capacity());
            const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
              if (errno == EAGAIN || errno == EWOULDBLOCK) {
                last_full_take = Clock::time_point::min();
                return;
              }
              if (errno == EINTR || errno == ECONNABORTED) continue;
              accept_failed = true;  // e.g. out of descriptors
              error_code ignored;
              acceptor.cancel(ignored);
              return;
            }
            ++taken;
            peer.resize(length);
            error_code assigned;
            AcceptedSocket socket(executor, fd, assigned);
            if (!assigned) start(std::move(socket), peer);
          }
          accept_tries = tries;
          last_full_take = now;
        },
        token);
  }
  bool accept_failed = false;
  int accept_tries = 1;  // at the last wake that took all it tried
  Clock::time_point last_full_take = Clock::time_point::min();
#else
  // The listener is non-blocking: takes what is already waiting.
  void accept_waiting() {
    for (int i = 1; i < ACCEPT_BURST && !stopping; ++i) {
      error_code ec;
      tcp::socket socket(executor);
      tcp::endpoint peer;
      acceptor.accept(socket, peer, ec);
      if (ec) return;
      start(std::move(socket), peer);
    }
  }
#endif

  static awaitable<void> run(std::shared_ptr<Impl> self) {
    while (!self->stopping && self->acceptor.is_open()) {
      error_code ec;
#ifdef BOOST_ASIO_HAS_EPOLL
      co_await self->take_connections(ec);
      if (self->stopping) break;
      if (ec == asio::error::operation_aborted && !self->accept_failed) continue;
      if (std::exchange(self->accept_failed, false)) ec = asio::error::no_descriptors;
#else
      tcp::endpoint peer;
      tcp::socket socket =
          co_await self->acceptor.async_accept(self->executor, peer, asio::redirect_error(use_awaitable, ec));
      if (self->stopping) break;
      if (!ec) {
        self->start(std::move(socket), peer);
        self->accept_waiting();
      }
#endif
      if (ec) {
        asio::steady_timer pause(self->strand, ACCEPT_RETRY_DELAY);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      }
    }
    while (self->any_open()) {
      error_code ec;
      self->drained.expires_at(asio::steady_timer::time_point::max());
      co_await self->drained.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  bool any_open() {
    const std::lock_guard lock(connections_mutex);
    return !connections.empty();
  }

  void start(tcp::socket socket, const tcp::endpoint& peer) {
    keep_from_children(socket.native_handle());
    std::unique_lock lock(connections_mutex);
    const bool full = connections.size() - evicted - refused >= limits.max_connections && !evict_furthest_behind();
    if (full && refused >= MAX_REFUSED_CONNECTIONS) return;  // the socket closes here
    error_code ignored;
#ifndef BOOST_ASIO_HAS_EPOLL
    socket.set_option(tcp::no_delay(true), ignored);
    // Replies are first written synchronously and only the rest asynchronously.
    socket.non_blocking(true, ignored);
#endif  // else inherited from the listener, and made non-blocking by accept4
    const tcp::endpoint local = listening.address().is_unspecified() ? socket.local_endpoint(ignored) : listening;
    auto c = std::make_shared<Connection>(executor, std::move(socket), router, limits, open_connections, bodies);
    c->context.local = endpoint_of(local);
    c->context.remote = endpoint_of(peer);
    c->context.accepted = std::chrono::system_clock::now();
    if (full) {
      c->refused = true;
      c->limits.stall_timeout = std::min<std::chrono::milliseconds>(c->limits.stall_timeout, REFUSAL_TIMEOUT);
      ++refused;
    }
    const auto entry = connections.insert(connections.end(), c);
    open_connections = connections.size();
    busiest = std::max(busiest, connections.size());
    lock.unlock();  // the connection may end in what follows
    // What has come already is taken here: a client usually sends its
    // request as it connects.
    c->close_on_stop();
    take_first_bytes(shared_from_this(), c, entry, std::string());
  }

  using Entry = std::list<std::shared_ptr<Connection>>::iterator;

  // Takes what has arrived of a connection's first bytes. Once they either
  // are the HTTP/2 preface or have left it, the connection goes to its
  // protocol; until then it waits in `waiting`, holding no buffer, no timer
  // and no coroutine, so that one that sends nothing costs little more than
  // its records.
  static void take_first_bytes(const std::shared_ptr<Impl>& self, const std::shared_ptr<Connection>& c, Entry entry,
                               std::string received) {
    try {
      read_first_bytes(self, c, entry, std::move(received));
    } catch (const std::exception&) {
      // Out of memory: this connection ends, not the I/O thread's run.
      self->stop_waiting(*c);
      self->end(entry);
    }
  }
  static void read_first_bytes(const std::shared_ptr<Impl>& self, const std::shared_ptr<Connection>& c, Entry entry,
                               std::string received) {
    error_code ec;
    for (;;) {
      {
        // Read into this thread's buffer and copied out at once.
        thread_local std::array<char, PREFACE_READ> start;
        const auto lock = c->lock_io();
        const std::size_t n = c->read_now(asio::buffer(start.data(), PREFACE_READ - received.size()), ec);
        if (!ec) received.append(start.data(), n);
      }
      if (ec) break;
      if (received.size() >= HTTP2_PREFACE.size() || !HTTP2_PREFACE.starts_with(received)) {
        c->clear_stop_action();
        if (!self->stop_waiting(*c)) return self->end(entry);
        // The protocol's coroutine starts only now, with what came.
        asio::co_spawn(c->executor, serve_connection(c, std::move(received)),
                       [self, entry](std::exception_ptr) {
                         // A connection that failed unexpectedly has closed all the same.
                         self->end(entry);
                       });
        return;
      }
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      self->stop_waiting(*c);
      return self->end(entry);
    }
    if (!self->start_waiting(*c)) return self->end(entry);
    c->when_readable([self, c, entry, received = std::move(received)](error_code ec) mutable {
      if (ec) {
        self->stop_waiting(*c);
        return self->end(entry);
      }
      take_first_bytes(self, c, entry, std::move(received));
    });
  }

  // Queues the connection for its first bytes, unless it already is; false
  // when they are already late.
  bool start_waiting(Connection& c) {
    const std::lock_guard lock(waiting_mutex);
    if (c.first_bytes_late) return false;
    if (c.queued) return true;
    waiting.push(c, Clock::now() + c.limits.stall_timeout);
    arm_waiting_timer();
    return true;
  }
  // Takes the connection out of `waiting`; false when its first bytes were late.
  bool stop_waiting(Connection& c) {
    const std::lock_guard lock(waiting_mutex);
    waiting.remove(c);
    return !c.first_bytes_late;
  }
  // Holding waiting_mutex.
  void arm_waiting_timer() {
    const auto due = waiting.next_due();
    if (waiting_closed || due >= waiting_timer_due) return;
    waiting_timer_due = due;
    waiting_timer.expires_at(due);  // a wait still pending completes as cancelled
    waiting_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // armed again sooner, or stopping
      self->close_late_connections();
    });
  }
  void close_late_connections() {
    std::vector<std::shared_ptr<Connection>> late;
    {
      const std::lock_guard lock(waiting_mutex);
      waiting_timer_due = Clock::time_point::max();
      const auto now = Clock::now();
      while (auto* node = waiting.pop_due(now)) {
        auto& c = static_cast<Connection&>(*node);
        c.first_bytes_late = true;
        late.push_back(c.shared_from_this());
      }
      arm_waiting_timer();
    }
    // Each one's wait completes, and the connection ends.
    for (const auto& c : late) c->close_socket();
  }

  // Any thread.
  void end(Entry entry) {
    const std::lock_guard lock(connections_mutex);
    ended(entry);
  }

  // Closes the connection choose_eviction picks (Connection::progress, the
  // caller's standing): idle, or with its request still coming in or its
  // reply going out; false when a handler runs on every one. Holding
  // connections_mutex.
  bool evict_furthest_behind() {
    summaries.clear();
    listed.clear();
    for (const auto& c : connections) {
      summaries.push_back({c->context.standing.load(std::memory_order_relaxed),
                           c->progress.load(std::memory_order_relaxed), c->refused, c->evicted});
      listed.push_back(c.get());
    }
    const auto chosen = choose_eviction(summaries);
    if (!chosen) return false;
    Connection& behind = *listed[*chosen];
    behind.evicted = true;
    ++evicted;
    behind.evict();
    return true;
  }
  // For evict_furthest_behind, kept so that a flood at the cap allocates nothing per connection.
  std::vector<ConnectionSummary> summaries;
  std::vector<Connection*> listed;

  // Holding connections_mutex.
  void ended(Entry entry) {
    const Connection& c = **entry;
    if (c.refused) --refused;
    if (c.evicted) --evicted;
    connections.erase(entry);
    open_connections = connections.size();
    if (connections.empty() && stopping)
      asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
    // Once a burst has mostly closed, its memory goes back to the system.
    if (busiest >= RELEASE_AFTER_CONNECTIONS && connections.size() <= busiest / 4) {
      release_free_heap();
      busiest = connections.size();
    }
  }

  // Sockets open at once, at most: the cap, those being refused, and a little
  // room for sockets just accepted or evicted and not yet closed.
  std::size_t sockets_at_once() const { return limits.max_connections + MAX_REFUSED_CONNECTIONS + 2; }

  void begin_stop() {
    if (stopping) return;
    const std::lock_guard lock(connections_mutex);
    stopping = true;
    {
      // Those waiting are closed by their stop actions.
      const std::lock_guard lock(waiting_mutex);
      waiting_closed = true;
      waiting_timer.cancel();
    }
    error_code ignored;
    acceptor.close(ignored);
    for (const auto& c : connections) c->request_stop();
    if (connections.empty()) drained.cancel();
  }
};

ControlServer::ControlServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), limits)) {}

ControlServer::~ControlServer() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

Result<void> ControlServer::bind(const tcp::endpoint& endpoint) {
  auto& acceptor = impl_->acceptor;
  error_code ec;
  auto failed = [&]() -> Result<void> {
    error_code ignored;
    acceptor.close(ignored);
    return os_error(static_cast<std::uint32_t>(ec.value()), "error creating server listener");
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed();
  keep_from_children(acceptor.native_handle());
  if (const int code = use_address_exclusively(acceptor.native_handle()); code != 0) {
    ec.assign(code, asio::error::get_system_category());
    return failed();
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed();
  acceptor.non_blocking(true, ec);
  if (ec) return failed();
#ifdef BOOST_ASIO_HAS_EPOLL
  // Accepted sockets inherit it: no call of their own.
  acceptor.set_option(tcp::no_delay(true), ec);
  if (ec) return failed();
#endif
  impl_->listening = acceptor.local_endpoint(ec);
  if (ec) return failed();
  reserve_socket_records(impl_->executor, impl_->sockets_at_once());
  return {};
}

tcp::endpoint ControlServer::local_endpoint() const {
  error_code ignored;
  return impl_->acceptor.local_endpoint(ignored);
}

awaitable<void> ControlServer::serve() {
  co_await asio::co_spawn(impl_->strand, Impl::run(impl_), use_awaitable);
}

void ControlServer::stop() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_stop(); });
}

}  // namespace lumenwick
