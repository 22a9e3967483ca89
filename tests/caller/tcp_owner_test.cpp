// Finding the connection's other end in the TCP tables, on rows made here:
// Wine lists owners only for its own programs over IPv4, so the other cases
// (IPv6, several candidates, the System process) are shown on in-memory rows.
#include "caller/tcp_owner.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lumenwick {
namespace {

constexpr std::uint32_t TIME_WAIT = 11, FIN_WAIT2 = 7, LISTEN = 2, CLOSE_WAIT = 8;

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEndpoint end;
  end.address[0] = a, end.address[1] = b, end.address[2] = c, end.address[3] = d;
  end.port = port;
  return end;
}
TcpEndpoint v6_loopback(std::uint16_t port) {
  TcpEndpoint end;
  end.v6 = true;
  end.address[15] = 1;
  end.port = port;
  return end;
}

// The table's port field: the port's two bytes in network order first in memory.
std::uint32_t port_field(std::uint16_t port) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff), 0, 0};
  std::uint32_t field;
  std::memcpy(&field, bytes, sizeof field);
  return field;
}

// A row whose local end is `local` (the client side of the server's connection).
TcpTableRow row(const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t pid,
                std::uint32_t state = TCP_STATE_ESTABLISHED) {
  TcpTableRow r;
  r.v6 = local.v6;
  r.local_address = local.address;
  r.remote_address = remote.address;
  r.local_port = port_field(local.port);
  r.remote_port = port_field(remote.port);
  r.state = state;
  r.pid = pid;
  return r;
}

const TcpEndpoint SERVER = v4(127, 0, 0, 1, 47992);
const TcpEndpoint CLIENT = v4(127, 0, 0, 1, 50123);

TEST(TablePort, ReadsTheNetworkOrderBytesAtTheStartOfTheField) {
  EXPECT_EQ(table_port(port_field(47992)), 47992);
  EXPECT_EQ(table_port(port_field(1)), 1);
  EXPECT_EQ(table_port(port_field(0xff00)), 0xff00);
  // The upper bytes of the field are not part of the port.
  std::uint32_t field = port_field(80);
  reinterpret_cast<unsigned char*>(&field)[2] = 0x12;
  EXPECT_EQ(table_port(field), 80);
}

TEST(EndpointText, NamesBothFamilies) {
  EXPECT_EQ(endpoint_text(CLIENT), "127.0.0.1:50123");
  EXPECT_EQ(endpoint_text(v6_loopback(8)), "[0:0:0:0:0:0:0:1]:8");
}

struct OwnerCase {
  const char* name;
  std::vector<TcpTableRow> rows;
  TcpEndpoint server_local;
  TcpEndpoint server_remote;
  std::uint32_t pid;         // 0: none expected
  const char* failure_part;  // when none: a part of the reason
};

TEST(ConnectionOwner, MatchesBothEndsOfOneConnectedRowOnly) {
  const TcpEndpoint other_client = v4(127, 0, 0, 1, 50124);
  const TcpEndpoint other_host = v4(127, 0, 0, 2, 50123);
  // Port 50123 with its bytes swapped: a reader that forgot the byte order finds this one.
  const TcpEndpoint swapped = v4(127, 0, 0, 1, static_cast<std::uint16_t>((50123 >> 8) | ((50123 & 0xff) << 8)));
  const TcpEndpoint v6_server = v6_loopback(47992), v6_client = v6_loopback(50123);
  TcpEndpoint v4_in_v6_bytes = CLIENT;  // the same first bytes, but IPv4
  const std::vector<OwnerCase> cases = {
      {"the client's row, among the server's own and a listener",
       {row(SERVER, v4(0, 0, 0, 0, 0), 800, LISTEN), row(SERVER, CLIENT, 800), row(CLIENT, SERVER, 1234)},
       SERVER, CLIENT, 1234, nullptr},
      {"the server's own row alone is not the caller", {row(SERVER, CLIENT, 800)}, SERVER, CLIENT, 0,
       "no process of this computer is connected from 127.0.0.1:50123"},
      {"another client port", {row(other_client, SERVER, 1234)}, SERVER, CLIENT, 0, "no process"},
      {"the same port on another address", {row(other_host, SERVER, 1234)}, SERVER, CLIENT, 0, "no process"},
      {"a row to another server port", {row(CLIENT, v4(127, 0, 0, 1, 47993), 1234)}, SERVER, CLIENT, 0, "no process"},
      {"port bytes swapped", {row(swapped, SERVER, 1234), row(CLIENT, SERVER, 4321)}, SERVER, CLIENT, 4321, nullptr},
      {"TIME_WAIT and FIN_WAIT2 of earlier connections on the same ports beside the live one",
       {row(CLIENT, SERVER, 0, TIME_WAIT), row(CLIENT, SERVER, 999, FIN_WAIT2), row(CLIENT, SERVER, 1234)}, SERVER,
       CLIENT, 1234, nullptr},
      {"only rows that are no longer connected",
       {row(CLIENT, SERVER, 0, TIME_WAIT), row(CLIENT, SERVER, 1234, FIN_WAIT2), row(CLIENT, SERVER, 1234, CLOSE_WAIT)},
       SERVER, CLIENT, 0, "is no longer connected"},
      {"PID 0: a Linux program, another prefix, or not yet sent under Wine", {row(CLIENT, SERVER, 0)}, SERVER, CLIENT,
       0, "(PID 0)"},
      {"PID 4: the System process", {row(CLIENT, SERVER, 4)}, SERVER, CLIENT, 0, "(PID 4)"},
      {"two owners listed for one connection", {row(CLIENT, SERVER, 1234), row(CLIENT, SERVER, 5678)}, SERVER, CLIENT,
       0, "more than one process"},
      {"PID 0 beside a named owner is still two", {row(CLIENT, SERVER, 0), row(CLIENT, SERVER, 1234)}, SERVER, CLIENT,
       0, "more than one process"},
      {"the same owner listed twice", {row(CLIENT, SERVER, 1234), row(CLIENT, SERVER, 1234)}, SERVER, CLIENT, 1234,
       nullptr},
      {"IPv6", {row(v6_server, v6_client, 800), row(v6_client, v6_server, 1234)}, v6_server, v6_client, 1234, nullptr},
      {"an IPv4 row for an IPv6 connection", {row(v4_in_v6_bytes, SERVER, 1234)}, v6_server, v6_client, 0,
       "no process"},
      {"an IPv6 row for an IPv4 connection", {row(v6_client, v6_server, 1234)}, SERVER, CLIENT, 0, "no process"},
      {"an empty table", {}, SERVER, CLIENT, 0, "no process of this computer is connected from 127.0.0.1:50123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = connection_owner(c.rows, c.server_local, c.server_remote);
    if (c.pid != 0) {
      ASSERT_TRUE(owner) << message(owner.failure());
      EXPECT_EQ(owner->pid, c.pid);
    } else {
      ASSERT_FALSE(owner) << owner->pid;
      const std::string why = message(owner.failure());
      EXPECT_NE(why.find(c.failure_part), std::string::npos) << why;
    }
  }
}

TEST(ConnectionOwner, GivesTheLiveRowsSocketCreationTime) {
  TcpTableRow earlier = row(CLIENT, SERVER, 0, TIME_WAIT);
  earlier.created = 5;
  TcpTableRow live = row(CLIENT, SERVER, 1234);
  live.created = 77;
  const std::vector<TcpTableRow> rows = {earlier, live};
  const auto owner = connection_owner(rows, SERVER, CLIENT);
  ASSERT_TRUE(owner) << message(owner.failure());
  EXPECT_EQ(owner->created, 77);
}

// Windows gives the socket's creation time in the table with module rows;
// Wine leaves it 0 (measured), so there the accept time is the reference.
TEST(PidReused, ComparesWithTheSocketsCreationWhereKnownElseTheAccept) {
  struct Case {
    const char* name;
    std::int64_t process, socket, accepted;
    const char* reason;  // null: not reused
  } cases[] = {
      {"started before the socket", 100, 200, 300, nullptr},
      {"started as the socket was made", 200, 200, 300, nullptr},
      {"started after the socket, before the accept: another process has the PID", 250, 200, 300, "socket was made"},
      {"no socket time: started before the accept", 100, 0, 300, nullptr},
      {"no socket time: started at the accept", 300, 0, 300, "accepted"},
      {"no socket time: started after the accept", 400, 0, 300, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fresh = check_pid_not_reused(c.process, c.socket, c.accepted);
    if (!c.reason) {
      EXPECT_TRUE(fresh) << message(fresh.failure());
    } else {
      ASSERT_FALSE(fresh);
      const std::string why = message(fresh.failure());
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      EXPECT_NE(why.find("the PID was reused"), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace lumenwick
