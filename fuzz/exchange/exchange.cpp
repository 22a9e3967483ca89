#include "exchange/exchange.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "service/http1_connection.hpp"
#include "service/http2_connection.hpp"
#include "service/server_connection.hpp"

namespace fuzz_exchange {
namespace {

namespace asio = boost::asio;
using namespace lumenwick;
using boost::system::error_code;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// As the control server hands a connection over: with what its first read took.
constexpr std::size_t FIRST_READ = 2048;
// Far beyond the stall timeout: a connection open this long after its client
// closed would stay open.
constexpr std::chrono::seconds HANG{20};

ServerLimits fuzz_limits() {
  ServerLimits limits;
  limits.max_header_bytes = MAX_HEADER_BYTES;
  limits.max_body_bytes = MAX_BODY_BYTES;
  limits.max_service_body_bytes = MAX_SERVICE_BODY_BYTES;
  limits.stall_timeout = std::chrono::seconds(5);
  limits.idle_timeout = std::chrono::seconds(5);
  return limits;
}

// Lets the connection's other work run before the handler goes on.
asio::awaitable<void> pause(int times) {
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool header_is(const HttpRequest& request, std::string_view name, std::string_view value) {
  const std::string* found = request.header(name);
  return found && *found == value;
}

// Immediate and coroutine routes, routes that read a body (always, or by
// their Content-Type), a coroutine rejection after which the walk goes on,
// and replies large enough to need several writes and HTTP/2 flow control.
std::shared_ptr<const Router> fuzz_router() {
  std::vector<Route> routes;
  routes.push_back({"ping", "GET", ImmediateHandler([](const HttpRequest&) -> RouteOutcome {
                      return text_reply(200, "pong");
                    })});
  routes.push_back({"echo", "POST",
                    RouteHandler([](const HttpRequest& request) -> asio::awaitable<RouteOutcome> {
                      co_await pause(2);
                      // Read after the pauses: the request must outlive the handler.
                      if (request.body_error) co_return text_reply(400, *request.body_error);
                      co_return HttpReply{200, std::nullopt, request.body};
                    }),
                    [](const HttpRequest&) { return true; }});
  routes.push_back({"count", "PUT", ImmediateHandler([](const HttpRequest& request) -> RouteOutcome {
                      if (request.body_error) return Rejection{400, *request.body_error};
                      return text_reply(200, std::to_string(request.body.size()));
                    }),
                    [](const HttpRequest& head) { return header_is(head, "content-type", "text/plain"); }});
  routes.push_back({"big", "GET", RouteHandler([](const HttpRequest& request) -> asio::awaitable<RouteOutcome> {
                      co_await pause(1);
                      const std::size_t kib = std::min<std::size_t>(request.target.size(), 160);
                      co_return text_reply(200, std::string(kib * 1024, 'b'));
                    })});
  routes.push_back({"busy", "", RouteHandler([](const HttpRequest&) -> asio::awaitable<RouteOutcome> {
                      co_await pause(1);
                      co_return Rejection{503, "busy"};
                    })});
  routes.push_back({"busy", "DELETE", ImmediateHandler([](const HttpRequest&) -> RouteOutcome {
                      return text_reply(200, "gone");
                    })});
  return std::make_shared<const Router>(std::move(routes));
}

TcpEndpoint loopback(std::uint16_t port) {
  TcpEndpoint end;
  end.address[0] = 127;
  end.address[3] = 1;
  end.port = port;
  return end;
}

// Writes `rest`, then closes the sending side; reads until the server closes.
class Client {
 public:
  Client(asio::io_context& io, int fd) : socket_(io) { socket_.assign(asio::local::stream_protocol(), fd); }

  // With `close_at_once`, the sending side closes as soon as `rest` is
  // written, else only on close_sending().
  void start(std::string rest, bool close_at_once) {
    rest_ = std::move(rest);
    asio::async_write(socket_, asio::buffer(rest_), [this, close_at_once](error_code, std::size_t) {
      written_ = true;
      if (close_at_once) close_sending();
    });
    read();
  }
  void close_sending() {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  bool written() const { return written_; }

  bool done() const { return done_; }
  Outcome outcome() const { return {reply_, clean_end_}; }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
      reply_.append(buffer_.data(), n);
      if (!ec) return read();
      clean_end_ = ec == asio::error::eof;
      done_ = true;
    });
  }

  asio::local::stream_protocol::socket socket_;
  std::string rest_;
  std::array<char, 16384> buffer_;
  std::string reply_;
  bool written_ = false;
  bool clean_end_ = false;
  bool done_ = false;
};

}  // namespace

Close take_close(std::string_view& input) {
  if (input.empty()) return Close::at_once;
  const bool quiet = input.front() & 1;
  input.remove_prefix(1);
  return quiet ? Close::when_quiet : Close::at_once;
}

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

Outcome exchange(Protocol protocol, Close close, std::string_view input) {
  static const std::shared_ptr<const Router> router = fuzz_router();
  static const ServerLimits limits = fuzz_limits();

  std::string received(protocol == Protocol::http2 ? HTTP2_PREFACE : "");
  const std::size_t first = std::min(input.size(), FIRST_READ - received.size());
  received.append(input.substr(0, first));

  asio::io_context io(1);
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  asio::ip::tcp::socket server_end(io);
  server_end.assign(asio::ip::tcp::v4(), fds[0]);
  // As the server's accepted sockets: the connection writes what the socket
  // takes at once, and waits for the rest.
  server_end.non_blocking(true);
  Client client(io, fds[1]);

  const std::atomic<std::size_t> open{1};
  const auto budget = std::make_shared<BodyBudget>(server_detail::body_limits(limits));
  auto connection = std::make_shared<server_detail::Connection>(io.get_executor(), std::move(server_end), router,
                                                                limits, open, budget);
  connection->context.local = loopback(47992);
  connection->context.remote = loopback(50000);
  connection->context.accepted = std::chrono::system_clock::now();

  bool ended = false;
  auto serve = protocol == Protocol::http2 ? server_detail::serve_http2(connection, std::move(received))
                                           : server_detail::serve_http1(connection, std::move(received));
  asio::co_spawn(io, std::move(serve), [&ended](std::exception_ptr failure) {
    // The server would swallow it and close the connection; here it is a finding.
    if (failure) std::rethrow_exception(failure);
    ended = true;
  });
  client.start(std::string(input.substr(first)), close == Close::at_once);
  const auto give_up = std::chrono::steady_clock::now() + HANG;
  if (close == Close::when_quiet) {
    // Until nothing is ready to run: the server has read what came, its
    // handlers have answered, and what flow control let go has been read.
    while (std::chrono::steady_clock::now() < give_up &&
           (io.poll() > 0 || (!client.written() && io.run_one_until(give_up) > 0))) {
    }
    client.close_sending();
  }
  while (!(ended && client.done()) && std::chrono::steady_clock::now() < give_up)
    io.run_one_until(give_up);
  require(ended && client.done(), "the connection was still open 20 s after its client closed");
  require(connection->bodies.held() <= limits.max_body_bytes, "the connection's body lease is over its limit");
  require(budget->held() <= limits.max_service_body_bytes, "the service's body budget is over its limit");
  return client.outcome();
}

}  // namespace fuzz_exchange
