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
#include <vector>

#include "platform/heap.hpp"
#include "platform/os_error.hpp"
#include "service/server_connection.hpp"

namespace lumenwick {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using server_detail::Clock;
using server_detail::Connection;

namespace server_detail {

void Connection::request_stop() {
  if (stop_requested.exchange(true)) return;
  asio::post(executor, [self = shared_from_this()] {
    const std::lock_guard lock(self->stop_mutex_);
    if (self->on_stop_) self->on_stop_();
  });
}

}  // namespace server_detail

namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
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
// Open connections at once that count as a burst, whose memory is given
// back once three quarters of them have closed; an ordinary client's few
// never are one.
constexpr std::size_t RELEASE_AFTER_CONNECTIONS = 64;

// Asio makes Winsock sockets inheritable; a child that inherited one would keep the
// port bound after the service stopped. (The core is also given only its own handles.)
template <typename Socket>
void keep_from_children(Socket& socket) {
#ifdef _WIN32
  const SOCKET handle = socket.native_handle();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
  (void)socket;  // the portable build starts no child
#endif
}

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

// Reads until the bytes either are the HTTP/2 preface or have left it; false
// when the connection ended or stalled first. Reads no more than the
// preface's length, so that a connection that sends nothing holds no buffer
// beyond these few bytes.
awaitable<bool> read_preface(std::shared_ptr<Connection> c, std::string& received) {
  const auto stop = c->stop_action([&c = *c] { c.close_socket(); });
  if (c->stop_requested) co_return false;
  // `finished` keeps an expiry that was already queued from closing the next
  // phase's socket; it is read and written holding the I/O lock.
  auto finished = std::make_shared<bool>(false);
  const auto finish = [&] {
    const auto lock = c->lock_io();
    *finished = true;
  };
  asio::steady_timer deadline(c->executor);
  deadline.expires_after(c->limits.stall_timeout);
  deadline.async_wait([c, finished](error_code ec) {
    const auto lock = c->lock_io();
    if (!ec && !*finished) c->close_socket_holding_lock();
  });
  std::array<char, HTTP2_PREFACE.size()> start;
  std::size_t have = 0;
  for (;;) {
    error_code ec;
    have += co_await c->read_some(asio::buffer(start.data() + have, start.size() - have), ec);
    if (ec) {
      finish();
      co_return false;
    }
    if (have == start.size() || std::string_view(start.data(), have) != HTTP2_PREFACE.substr(0, have)) break;
  }
  finish();
  received.assign(start.data(), have);
  co_return true;
}

awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
  std::string received;
  const bool read = co_await read_preface(c, received);
  if (!read) co_return;
  if (received.starts_with(HTTP2_PREFACE))
    co_await server_detail::serve_http2(std::move(c), std::move(received));
  else
    co_await server_detail::serve_http1(std::move(c), std::move(received));
}

}  // namespace

struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> routes, ServerLimits server_limits)
      : executor(std::move(ex)),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        drained(strand),
        router(std::move(routes)),
        limits(server_limits),
        bodies(std::make_shared<BodyBudget>(server_limits.max_service_body_bytes)) {}

  asio::any_io_executor executor;
  // The acceptor and the connection list live on this strand.
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // woken when the last connection has ended
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::shared_ptr<BodyBudget> bodies;
  tcp::endpoint listening;  // bound; a connection's own end unless that is a wildcard
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> open_connections = 0;  // connections.size(), for the connections
  // Of `connections`, those told to close to make room, and those refused:
  // neither counts against the cap.
  std::size_t evicted = 0;
  std::size_t refused = 0;
  std::size_t busiest = 0;  // most connections open at once since the heap was last released

  static awaitable<void> run(std::shared_ptr<Impl> self) {
    while (!self->stopping && self->acceptor.is_open()) {
      error_code ec;
      tcp::endpoint peer;
      tcp::socket socket =
          co_await self->acceptor.async_accept(self->executor, peer, asio::redirect_error(use_awaitable, ec));
      if (self->stopping) break;
      if (ec) {
        asio::steady_timer pause(self->strand, ACCEPT_RETRY_DELAY);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      self->start(std::move(socket), peer);
      self->accept_waiting();
    }
    while (!self->connections.empty()) {
      error_code ec;
      self->drained.expires_at(asio::steady_timer::time_point::max());
      co_await self->drained.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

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

  void start(tcp::socket socket, const tcp::endpoint& peer) {
    keep_from_children(socket);
    const bool full = connections.size() - evicted - refused >= limits.max_connections && !evict_idlest();
    if (full && refused >= MAX_REFUSED_CONNECTIONS) return;  // the socket closes here
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Replies are first written synchronously and only the rest asynchronously.
    socket.non_blocking(true, ignored);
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
    asio::co_spawn(c->executor, serve_connection(c), [self = shared_from_this(), entry](std::exception_ptr) {
      // A connection that failed unexpectedly has closed all the same.
      asio::post(self->strand, [self, entry] { self->ended(entry); });
    });
  }

  // Asks the connection idle longest to close; false when none is idle.
  bool evict_idlest() {
    Connection* idlest = nullptr;
    auto since = Clock::time_point::max();
    for (const auto& c : connections) {
      const auto idle = c->idle_since.load(std::memory_order_relaxed);
      if (!c->refused && !c->evicted && idle < since) {
        since = idle;
        idlest = c.get();
      }
    }
    if (!idlest) return false;
    idlest->evicted = true;
    ++evicted;
    idlest->request_stop();
    return true;
  }

  void ended(std::list<std::shared_ptr<Connection>>::iterator entry) {
    const Connection& c = **entry;
    if (c.refused) --refused;
    if (c.evicted) --evicted;
    connections.erase(entry);
    open_connections = connections.size();
    if (connections.empty()) drained.cancel();
    // Once a burst has mostly closed, its memory goes back to the system.
    if (busiest >= RELEASE_AFTER_CONNECTIONS && connections.size() <= busiest / 4) {
      release_free_heap();
      busiest = connections.size();
    }
  }

  // Linux's reactor keeps a record for every socket it has seen and reuses
  // it, but never frees it. Made on demand during a burst of connections,
  // those records would sit between the connections' memory and keep the
  // heap from shrinking once they have closed; made here, for as many
  // sockets as can be open at once, they sit below it.
  void reserve_socket_records() {
#ifdef BOOST_ASIO_HAS_EPOLL
    std::vector<tcp::socket> sockets;
    // The cap, those being refused, and a little room for sockets just
    // accepted or evicted and not yet closed.
    const std::size_t at_once = limits.max_connections + MAX_REFUSED_CONNECTIONS + 2;
    sockets.reserve(at_once);
    for (std::size_t i = 0; i < at_once; ++i) {
      error_code ec;
      sockets.emplace_back(executor).open(tcp::v4(), ec);
      if (ec) break;  // out of descriptors: the rest are made when needed
    }
#endif
  }

  void begin_stop() {
    if (stopping) return;
    stopping = true;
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

std::optional<std::string> ControlServer::bind(const tcp::endpoint& endpoint) {
  auto& acceptor = impl_->acceptor;
  error_code ec;
  auto failed = [&]() -> std::optional<std::string> {
    error_code ignored;
    acceptor.close(ignored);
    return "error creating server listener: " + system_error_text(ec.value());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed();
  keep_from_children(acceptor);
#ifdef _WIN32
  // Asio's own acceptor setup would set SO_REUSEADDR, which on Windows lets
  // another process bind the same port; exclusive use forbids it.
  const BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    ec.assign(::WSAGetLastError(), asio::error::get_system_category());
    return failed();
  }
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return failed();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed();
  acceptor.non_blocking(true, ec);
  if (ec) return failed();
  impl_->listening = acceptor.local_endpoint(ec);
  if (ec) return failed();
  impl_->reserve_socket_records();
  return std::nullopt;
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
