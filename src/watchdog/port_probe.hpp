#pragma once
// The watchdog's two suspending operations on a real run time.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace lumenwick::watchdog {

// True when a TCP connection to host:port is accepted within `limit`; the connection is
// closed at once without sending. A host that is no address literal is resolved on
// `resolver_pool` (a blocking-task pool); the limit covers the resolution too.
boost::asio::awaitable<bool> tcp_port_accepts(boost::asio::any_io_executor resolver_pool, std::string host,
                                              std::uint16_t port, std::chrono::milliseconds limit);

// A connection that reached its own local port (TCP simultaneous open): nobody listens
// there. Asio on Windows binds before ConnectEx, so a probe of a free port in the
// ephemeral range can meet itself.
bool connected_to_itself(const boost::asio::ip::tcp::socket& socket);

// A timer wait on the current executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration);

}  // namespace lumenwick::watchdog
