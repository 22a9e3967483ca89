/*
 * Sets the two Windows socket properties through the native handle; a failure to clear inheritance
 * is not reported.
 */
#include "platform/socket_options.hpp"

#include <winsock2.h>
#include <windows.h>

namespace lumenwick {

void keep_from_children(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Call it before bind, since the option has no effect on a bound socket.
int use_address_exclusively(NativeSocket listener) {
  const BOOL exclusive = TRUE;
  if (::setsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
    return ::WSAGetLastError();
  return 0;
}

}  // namespace lumenwick
