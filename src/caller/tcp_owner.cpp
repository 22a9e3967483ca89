#include "caller/tcp_owner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lumenwick {
namespace {

// Only the first 4 bytes count for IPv4.
bool same_address(bool v6, const std::array<std::uint8_t, 16>& row, const TcpEndpoint& end) {
  const std::size_t size = v6 ? 16 : 4;
  return std::equal(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(size), end.address.begin());
}

// The ends are compared crosswise, because the row wanted is the client's: its local end is the
// server's remote one. The server's own row has them the other way round and does not match.
bool ends_match(const TcpTableRow& row, const TcpEndpoint& local, const TcpEndpoint& remote) {
  return row.v6 == remote.v6 && row.v6 == local.v6 && same_address(row.v6, row.local_address, remote) &&
         table_port(row.local_port) == remote.port && same_address(row.v6, row.remote_address, local) &&
         table_port(row.remote_port) == local.port;
}

}  // namespace

// Port 50000 is 0xC350: the bytes C3 50 give 0xC3 << 8 | 0x50, whatever the byte order of the
// machine.
std::uint16_t table_port(std::uint32_t field) noexcept {
  unsigned char bytes[sizeof field];
  std::memcpy(bytes, &field, sizeof field);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::string endpoint_text(const TcpEndpoint& endpoint) {
  char text[64];
  if (!endpoint.v6) {
    const auto& a = endpoint.address;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], endpoint.port);
    return text;
  }
  // All eight groups are written, without shortening zeros: loopback gives [0:0:0:0:0:0:0:1].
  std::string out = "[";
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i > 0) out += ':';
    std::snprintf(text, sizeof text, "%x", endpoint.address[i] << 8 | endpoint.address[i + 1]);
    out += text;
  }
  std::snprintf(text, sizeof text, "]:%u", endpoint.port);
  return out + text;
}

Result<void> check_pid_not_reused(std::int64_t process_created, std::int64_t socket_created, std::int64_t accepted) {
  if (socket_created != 0) {
    if (process_created > socket_created)
      return Failure("started after the connection's socket was made: the PID was reused");
    return {};
  }
  if (process_created >= accepted) return Failure("started after the connection was accepted: the PID was reused");
  return {};
}

Result<TcpOwner> connection_owner(std::span<const TcpTableRow> rows, const TcpEndpoint& server_local,
                                  const TcpEndpoint& server_remote) {
  std::vector<std::uint32_t> owners;
  std::int64_t created = 0;
  bool ended_rows = false;
  for (const auto& row : rows) {
    if (!ends_match(row, server_local, server_remote)) continue;
    if (row.state != TCP_STATE_ESTABLISHED) {
      ended_rows = true;  // TIME_WAIT, FIN_WAIT: another connection on the same ports, or this one ending
      continue;
    }
    if (std::find(owners.begin(), owners.end(), row.pid) == owners.end()) owners.push_back(row.pid);
    created = row.created;
  }
  const std::string from = endpoint_text(server_remote);
  if (owners.empty())
    return Failure(ended_rows ? "the connection from " + from + " is no longer connected"
                              : "no process of this computer is connected from " + from);
  if (owners.size() > 1) return Failure("more than one process is listed for the connection from " + from);
  if (owners[0] == 0) return Failure("no process is named as the owner of the connection from " + from + " (PID 0)");
  if (owners[0] == 4) return Failure("the connection from " + from + " belongs to the system itself (PID 4)");
  return TcpOwner{owners[0], created};
}

}  // namespace lumenwick
