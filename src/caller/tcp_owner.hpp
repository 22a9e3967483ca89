#pragma once
// Which process owns the other end of a loopback connection, from rows of the
// system's TCP tables: pure, so that the table tests need no sockets.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/result.hpp"
#include "route/http.hpp"

namespace lumenwick {

inline constexpr std::uint32_t TCP_STATE_ESTABLISHED = 5;  // MIB_TCP_STATE_ESTAB

// One row of the TCP table with owner PIDs, its fields as the table holds them.
struct TcpTableRow {
  bool v6 = false;
  std::array<std::uint8_t, 16> local_address{};  // network byte order; IPv4 in the first 4 bytes
  std::array<std::uint8_t, 16> remote_address{};
  // The table keeps a port in a 32-bit field whose first two bytes in memory
  // are the port in network byte order; the rest is not part of it.
  std::uint32_t local_port = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t state = 0;  // MIB_TCP_STATE_*
  std::uint32_t pid = 0;
  // When the socket was made (FILETIME ticks), where the table says; else 0.
  std::int64_t created = 0;
};

// The process at the other end of a connection, as its table row names it.
struct TcpOwner {
  std::uint32_t pid = 0;
  std::int64_t created = 0;  // the socket's creation, FILETIME ticks; 0 when unknown
};

// Done when the process now holding the owner's PID can be the one that made the
// socket; else why not: it started after the socket was made, or, when the table
// gives no creation time, no earlier than the accept (a process can only connect
// once it runs). FILETIME ticks.
Result<void> check_pid_not_reused(std::int64_t process_created, std::int64_t socket_created, std::int64_t accepted);

// The port a table field holds.
std::uint16_t table_port(std::uint32_t field) noexcept;

// "127.0.0.1:50000", "[::1]:50000".
std::string endpoint_text(const TcpEndpoint& endpoint);

// The process at the other end of the server's connection from
// `server_local` to `server_remote`: the one connected row whose local end is
// the server's remote end and whose remote end is the server's local end.
// Otherwise the reason there is none (no such row, only rows that are no longer
// connected, PID 0 or 4, several owners).
Result<TcpOwner> connection_owner(std::span<const TcpTableRow> rows, const TcpEndpoint& server_local,
                                       const TcpEndpoint& server_remote);

}  // namespace lumenwick
