#include "watchdog/port_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

namespace lumenwick::watchdog {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Shared with the resolver work and the deadline handler, which may outlive the probe.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& strand) : socket(strand), timer(strand) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::vector<tcp::endpoint> endpoints;
  bool resolved = false;
};

std::vector<tcp::endpoint> resolve_blocking(const std::string& host, std::uint16_t port) {
  // A private context: the work may outlive the service's run time at shutdown.
  asio::io_context local;
  tcp::resolver resolver(local);
  error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  std::vector<tcp::endpoint> endpoints;
  if (!ec)
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

// Runs on a strand, so the completions below never race each other.
asio::awaitable<bool> probe_on_strand(asio::any_io_executor resolver_pool, std::string host, std::uint16_t port,
                                      std::chrono::milliseconds limit) {
  const auto strand = co_await asio::this_coro::executor;
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  auto attempt = std::make_shared<Attempt>(strand);
  attempt->timer.expires_at(deadline);

  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    attempt->endpoints.emplace_back(literal, port);
  } else {
    asio::post(resolver_pool, [attempt, strand, host, port] {
      auto endpoints = resolve_blocking(host, port);
      asio::post(strand, [attempt, endpoints = std::move(endpoints)]() mutable {
        attempt->endpoints = std::move(endpoints);
        attempt->resolved = true;
        attempt->timer.cancel();
      });
    });
    co_await attempt->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!attempt->resolved) co_return false;
  }

  for (const tcp::endpoint& endpoint : attempt->endpoints) {
    if (asio::steady_timer::clock_type::now() >= deadline) break;
    attempt->timer.expires_at(deadline);
    attempt->timer.async_wait([attempt](const error_code& wait_error) {
      if (!wait_error) attempt->socket.close();  // out of time: ends the connect below
    });
    error_code connect_error;
    co_await attempt->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, connect_error));
    attempt->timer.cancel();
    const bool accepted = !connect_error && !connected_to_itself(attempt->socket);
    attempt->socket.close(connect_error);  // without sending anything
    if (accepted) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<bool> tcp_port_accepts(asio::any_io_executor resolver_pool, std::string host, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_on_strand(std::move(resolver_pool), std::move(host), port, limit),
                                    asio::use_awaitable);
}

bool connected_to_itself(const tcp::socket& socket) {
  error_code local_error;
  error_code remote_error;
  const auto local = socket.local_endpoint(local_error);
  const auto remote = socket.remote_endpoint(remote_error);
  return !local_error && !remote_error && local == remote;
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumenwick::watchdog
