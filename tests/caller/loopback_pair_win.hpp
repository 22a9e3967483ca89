#pragma once
// A loopback TCP connection whose both ends this process holds, as the service
// would see it: the context of the accepted end. Under Wine the owner of a
// connection is listed only once it has sent bytes, so the client sends one.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "route/http.hpp"

namespace lumenwick::testing {

class LoopbackPair {
 public:
  explicit LoopbackPair(bool send_first = true) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("loopback listener");
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("loopback connect");
    if (send_first) ::send(client_, "x", 1, 0);
    sockaddr_in peer{};
    size = sizeof peer;
    server_ = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &size);
    if (server_ == INVALID_SOCKET) throw std::runtime_error("loopback accept");
    context.local = endpoint(address);
    context.remote = endpoint(peer);
    context.accepted = std::chrono::system_clock::now();
  }
  ~LoopbackPair() {
    close_client();
    ::closesocket(server_);
    ::closesocket(listener_);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  void close_client() {
    if (client_ != INVALID_SOCKET) ::closesocket(client_);
    client_ = INVALID_SOCKET;
  }

  ConnectionContext context;

 private:
  static TcpEndpoint endpoint(const sockaddr_in& address) {
    TcpEndpoint end;
    std::memcpy(end.address.data(), &address.sin_addr, 4);
    end.port = ::ntohs(address.sin_port);
    return end;
  }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  SOCKET server_ = INVALID_SOCKET;
};

}  // namespace lumenwick::testing
