/*
 * Answers whether at least one of a set of proxy endpoints takes a TCP connection before a time
 * limit. tcp_port_accepts runs the probe on a fresh strand, where literal addresses start
 * connecting at once while host names go to the pool first and come back as further connection
 * attempts. The attempts share a Race, whose counter and flags have no lock, so they may be
 * touched only on that strand. The probing coroutine sleeps on the Race's timer until a result or
 * the deadline wakes it.
 */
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
#include <algorithm>
#include <memory>
#include <string>

namespace lumenwick::watchdog {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::vector<asio::ip::address> resolve_blocking(const std::string& host, std::uint16_t port) {
  // A private context: the work may outlive the service's run time at shutdown.
  asio::io_context local;
  tcp::resolver resolver(local);
  error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  std::vector<asio::ip::address> addresses;
  if (ec) return addresses;
  // A resolver may list an address more than once; only distinct ones count towards the limit. A
  // failed lookup has already returned an empty list, which the caller treats as one failed
  // attempt.
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (addresses.size() < MAX_ADDRESSES_PER_NAME &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  return addresses;
}

// The attempts of one probe, all on one strand. Each attempt (a connection, or a
// resolution that turns into connections) counts as outstanding until it fails; the
// first accepted connection, the last failure or the deadline settles the race. Held
// by the late completions too, which may come after the probe has ended.
class Race : public std::enable_shared_from_this<Race> {
 public:
  // The timer's expiry is fixed here, before any attempt starts, so time spent resolving names
  // uses up the same limit.
  Race(const asio::any_io_executor& strand, std::chrono::milliseconds limit) : strand_(strand), timer_(strand, limit) {}

  void connect(const tcp::endpoint& endpoint) {
    // Held by pointer because the completion handler keeps a reference to the socket, which must
    // stay valid when the vector grows.
    sockets_.push_back(std::make_unique<tcp::socket>(strand_));
    tcp::socket& socket = *sockets_.back();
    ++outstanding_;
    socket.async_connect(endpoint, [self = shared_from_this(), &socket](const error_code& ec) {
      // Closing the sockets in settle makes the pending connects complete with an error; they must
      // not touch the counter any more.
      if (self->settled_) return;
      if (!ec && !connected_to_itself(socket)) return self->settle(true);
      self->one_failed();
    });
  }

  // `ports` must not be empty, as the lookup uses its first entry. The pool thread only resolves;
  // the result is posted back to the strand before any member changes.
  void resolve(const asio::any_io_executor& pool, std::string host, std::vector<std::uint16_t> ports) {
    ++outstanding_;
    asio::post(pool, [self = shared_from_this(), host = std::move(host), ports = std::move(ports)] {
      auto addresses = resolve_blocking(host, ports.front());
      asio::post(self->strand_, [self, addresses = std::move(addresses), ports] {
        if (self->settled_) return;
        for (const auto& address : addresses)
          for (const std::uint16_t port : ports) self->connect(tcp::endpoint(address, port));
        // Must follow the connects: with two addresses and one port the count goes from 1 to 3,
        // then to 2. Given up first, it could reach 0 and settle the race as failed.
        self->one_failed();  // the resolution itself is done
      });
    });
  }

  asio::awaitable<bool> outcome() {
    if (!settled_) {
      error_code ec;
      // settle cancels the timer to wake this wait; redirecting the error keeps that cancellation
      // from throwing.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      settle(false);  // out of time, unless settled already
    }
    co_return accepted_;
  }

 private:
  void one_failed() {
    if (--outstanding_ == 0) settle(false);
  }

  void settle(bool accepted) {
    if (settled_) return;
    settled_ = true;
    accepted_ = accepted;
    error_code ignored;
    for (const auto& socket : sockets_) socket->close(ignored);  // nothing is ever sent
    timer_.cancel();
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::size_t outstanding_ = 0;
  bool settled_ = false;
  bool accepted_ = false;
};

// The endpoints' ports by host, hosts in their first order, so each name is resolved once.
std::vector<std::pair<std::string, std::vector<std::uint16_t>>> ports_by_host(const std::vector<ProxyEndpoint>& endpoints) {
  std::vector<std::pair<std::string, std::vector<std::uint16_t>>> groups;
  for (const ProxyEndpoint& endpoint : endpoints) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == endpoint.host; });
    // Inserting may reallocate the vector, so the iterator is taken anew from the result.
    if (group == groups.end()) group = groups.insert(groups.end(), {endpoint.host, {}});
    if (std::find(group->second.begin(), group->second.end(), endpoint.port) == group->second.end())
      group->second.push_back(endpoint.port);
  }
  return groups;
}

asio::awaitable<bool> probe_on_strand(asio::any_io_executor resolver_pool, std::vector<ProxyEndpoint> endpoints,
                                      std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero() || endpoints.empty()) co_return false;
  const auto race = std::make_shared<Race>(co_await asio::this_coro::executor, limit);
  // Nothing suspends in this loop, so no handler can run on the strand and bring the count to 0
  // before every endpoint has been started.
  for (auto& [host, ports] : ports_by_host(endpoints)) {
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (ec) {
      race->resolve(resolver_pool, std::move(host), std::move(ports));
      continue;
    }
    for (const std::uint16_t port : ports) race->connect(tcp::endpoint(literal, port));
  }
  co_return co_await race->outcome();
}

}  // namespace

asio::awaitable<bool> tcp_port_accepts(asio::any_io_executor resolver_pool, std::vector<ProxyEndpoint> endpoints,
                                       std::chrono::milliseconds limit) {
  // The caller's executor may be served by several threads; the strand keeps the handlers of one
  // probe from overlapping.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_on_strand(std::move(resolver_pool), std::move(endpoints), limit),
                                    asio::use_awaitable);
}

bool connected_to_itself(const tcp::socket& socket) {
  error_code local_error;
  error_code remote_error;
  const auto local = socket.local_endpoint(local_error);
  const auto remote = socket.remote_endpoint(remote_error);
  // If either end cannot be read, the connection is not taken for a self-connection, and connect
  // counts it as accepted.
  return !local_error && !remote_error && local == remote;
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumenwick::watchdog
