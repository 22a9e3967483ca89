#pragma once
// One loopback connection relayed byte for byte, both ways, as a local proxy does.
#include <winsock2.h>

#include <thread>

namespace lumenwick::tools {

inline sockaddr_in loopback(u_short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket that no child process inherits.
inline SOCKET private_socket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Copies `from` to `to` until `from` ends, then passes the end on.
inline void pump(SOCKET from, SOCKET to) {
  char buffer[16384];
  for (;;) {
    const int n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (int sent = 0; sent < n;) {
      const int m = ::send(to, buffer + sent, n - sent, 0);
      if (m <= 0) {
        ::shutdown(from, SD_RECEIVE);
        ::shutdown(to, SD_SEND);
        return;
      }
      sent += m;
    }
  }
  ::shutdown(to, SD_SEND);
}

// Connects to 127.0.0.1:`target_port` and relays `client` there until both
// directions have ended; closes both.
inline void relay_connection(SOCKET client, u_short target_port) {
  const SOCKET upstream = private_socket();
  const sockaddr_in target = loopback(target_port);
  if (upstream != INVALID_SOCKET &&
      ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    std::thread back(pump, upstream, client);
    pump(client, upstream);
    back.join();
  }
  if (upstream != INVALID_SOCKET) ::closesocket(upstream);
  ::closesocket(client);
}

}  // namespace lumenwick::tools
