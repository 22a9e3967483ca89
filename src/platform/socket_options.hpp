#pragma once
// What the control server's sockets need from the system beyond Asio's own
// setup; where a system needs nothing, nothing is done.
#include <cstdint>

namespace lumenwick {

// A socket as the system knows it: a SOCKET on Windows, a descriptor elsewhere.
using NativeSocket = std::uintptr_t;

// Asio makes Winsock sockets inheritable; a child that inherited one would keep
// the port bound after the service stopped. (The core is also given only its
// own handles.) Natively nothing: the portable build starts no child.
void keep_from_children(NativeSocket socket);

// Asio's own acceptor setup would set SO_REUSEADDR, which on Windows lets
// another process bind the same port; exclusive use forbids it. 0, or the
// system's error code. Natively nothing is needed: 0.
int use_address_exclusively(NativeSocket listener);

}  // namespace lumenwick
