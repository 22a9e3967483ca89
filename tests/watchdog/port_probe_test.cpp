#include "watchdog/port_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

namespace lumenwick::watchdog {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class PortProbe : public testing::Test {
 protected:
  asio::io_context io;
  asio::thread_pool pool{1};

  bool probe(std::string host, std::uint16_t port, std::chrono::milliseconds limit = 100ms) {
    std::optional<bool> result;
    asio::co_spawn(io, tcp_port_accepts(pool.get_executor(), std::move(host), port, limit),
                   [&](std::exception_ptr, bool accepted) { result = accepted; });
    io.restart();
    io.run();
    return result.value();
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
