#pragma once
// The watchdog's two suspending operations on a real run time.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "watchdog/proxy_address.hpp"

namespace lumenwick::watchdog {

// Addresses of one name that a probe tries at most.
inline constexpr std::size_t MAX_ADDRESSES_PER_NAME = 8;

// True when any of `endpoints` accepts a TCP connection within `limit`. Every endpoint,
// and every address a name resolves to, is tried at the same time, so one address that
// neither accepts nor refuses in time hides none of the others. Names are resolved on
// `resolver_pool` (a blocking-task pool), once per distinct name; the limit covers the
// resolution too. An accepted connection is closed at once without sending; the
// attempts still open are then abandoned.
boost::asio::awaitable<bool> tcp_port_accepts(boost::asio::any_io_executor resolver_pool,
                                              std::vector<ProxyEndpoint> endpoints, std::chrono::milliseconds limit);

// A connection that reached its own local port (TCP simultaneous open): nobody listens
// there. Asio on Windows binds before ConnectEx, so a probe of a free port in the
// ephemeral range can meet itself.
bool connected_to_itself(const boost::asio::ip::tcp::socket& socket);

// A timer wait on the current executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration);

}  // namespace lumenwick::watchdog
