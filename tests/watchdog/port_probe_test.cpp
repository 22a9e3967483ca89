#include "watchdog/port_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <list>

namespace lumenwick::watchdog {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class PortProbe : public testing::Test {
 protected:
  asio::io_context io;
  asio::thread_pool pool{1};

  bool probe(std::vector<ProxyEndpoint> endpoints, std::chrono::milliseconds limit = 100ms) {
    std::optional<bool> result;
    asio::co_spawn(io, tcp_port_accepts(pool.get_executor(), std::move(endpoints), limit),
                   [&](std::exception_ptr, bool accepted) { result = accepted; });
    io.restart();
    // Not io.run(): a silent listener's queue fillers stay pending for minutes.
    while (!result && io.run_one() > 0) {
    }
    return result.value();
  }
  bool probe(std::string host, std::uint16_t port, std::chrono::milliseconds limit = 100ms) {
    return probe({{std::move(host), port}}, limit);
  }

  // A port that nothing listens on: bound once, then released.
  std::uint16_t closed_port() {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }
};

TEST_F(PortProbe, AcceptedConnectionIsClosedWithoutSending) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  EXPECT_TRUE(probe("127.0.0.1", port));

  tcp::socket peer(io);
  listener.accept(peer);
  char byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(peer.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(PortProbe, ResolvesNamesOnThePool) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(probe("localhost", listener.local_endpoint().port(), 2000ms));
}

TEST_F(PortProbe, DeadPortsAndBadNamesAreNotAccepted) {
  const auto port = closed_port();
  EXPECT_FALSE(probe("127.0.0.1", port));
  EXPECT_FALSE(probe("no-such-host.invalid", port));
  EXPECT_FALSE(probe("", port));
}

TEST_F(PortProbe, TheLimitCoversResolution) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The pool's only thread is busy, so the name cannot be resolved in time.
  std::promise<void> release;
  asio::post(pool, [f = release.get_future()]() mutable { f.wait(); });
  EXPECT_FALSE(probe("localhost", listener.local_endpoint().port(), 50ms));
  release.set_value();
  pool.join();  // the late resolution finds the probe gone and does no harm
  io.restart();
  io.run();
}

TEST_F(PortProbe, ZeroLimitConnectsNowhere) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_FALSE(probe("127.0.0.1", listener.local_endpoint().port(), 0ms));
}

TEST_F(PortProbe, TellsAConnectionThatReachedItself) {
  tcp::socket self(io);
  self.open(tcp::v4());
  self.set_option(asio::socket_base::reuse_address(true));
  self.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  boost::system::error_code ec;
  self.connect(self.local_endpoint(), ec);  // simultaneous open with itself
  if (ec) GTEST_SKIP() << "this system refuses a self-connection: " << ec.message();
  EXPECT_TRUE(connected_to_itself(self));

  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  EXPECT_FALSE(connected_to_itself(client));
  client.close();
  EXPECT_FALSE(connected_to_itself(client));
}

// A listener whose queue of unaccepted connections is full: the system drops further
// connection requests, so a connection attempt neither succeeds nor fails for a second
// or more (as a refused loopback connection that Windows retries).
class SilentListener {
 public:
  SilentListener(asio::io_context& io, const tcp::endpoint& where) : io_(io), acceptor_(io) {
    acceptor_.open(where.protocol(), error_);
    if (!error_ && where.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), error_);
    if (!error_) acceptor_.bind(where, error_);
    if (!error_) acceptor_.listen(0, error_);
    // Fill the queue until one more connection attempt stays pending.
    for (int i = 0; !error_ && i < 8; ++i) {
      fillers_.emplace_back(io_);
      auto done = std::make_shared<bool>(false);  // the last attempt completes after this
      fillers_.back().async_connect(acceptor_.local_endpoint(), [done](const boost::system::error_code&) { *done = true; });
      io_.restart();
      io_.run_for(50ms);
      if (!*done) {
        silent_ = true;
        return;
      }
    }
  }
  // Why this system cannot make one, or empty.
  std::string unavailable() const {
    if (error_) return error_.message();
    return silent_ ? "" : "connections to a full queue are not held here";
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::list<tcp::socket> fillers_;
  boost::system::error_code error_;
  bool silent_ = false;
};

TEST_F(PortProbe, ASilentEndpointHidesNoneOfTheOthers) {
  SilentListener silent(io, {asio::ip::address_v4::loopback(), 0});
  if (!silent.unavailable().empty()) GTEST_SKIP() << silent.unavailable();
  tcp::acceptor live(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t live_port = live.local_endpoint().port();
  // Tried one after the other, the silent one would use up the whole limit.
  EXPECT_TRUE(probe({{"127.0.0.1", silent.port()}, {"127.0.0.1", live_port}}));
  EXPECT_TRUE(probe({{"127.0.0.1", silent.port()}, {"127.0.0.1", closed_port()}, {"localhost", live_port}}));
  EXPECT_FALSE(probe({{"127.0.0.1", silent.port()}, {"127.0.0.1", closed_port()}}));
}

// "localhost" may resolve to ::1 before 127.0.0.1: a silent ::1 must not hide a live 127.0.0.1.
TEST_F(PortProbe, EveryAddressOfANameIsTriedAtOnce) {
  SilentListener silent(io, {asio::ip::address_v6::loopback(), 0});
  if (!silent.unavailable().empty()) GTEST_SKIP() << "no silent IPv6 loopback: " << silent.unavailable();
  boost::system::error_code ec;
  tcp::acceptor live(io);
  live.open(tcp::v4(), ec);
  if (!ec) live.bind(tcp::endpoint(asio::ip::address_v4::loopback(), silent.port()), ec);
  if (!ec) live.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "the same port is taken on 127.0.0.1: " << ec.message();
  EXPECT_TRUE(probe("localhost", silent.port(), 2000ms));
  EXPECT_TRUE(probe({{"::1", silent.port()}, {"127.0.0.1", silent.port()}}));
  EXPECT_FALSE(probe({{"::1", silent.port()}}));
}

TEST_F(PortProbe, NoEndpointsAcceptNothing) { EXPECT_FALSE(probe(std::vector<ProxyEndpoint>{})); }

TEST_F(PortProbe, Ipv6Loopback) {
  boost::system::error_code ec;
  tcp::acceptor listener(io);
  listener.open(tcp::v6(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  EXPECT_TRUE(probe("::1", listener.local_endpoint().port()));
}

}  // namespace
}  // namespace lumenwick::watchdog
