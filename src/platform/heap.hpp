#pragma once
// Keeps the heap able to shrink after a burst of connections, and gives the
// pages of its freed memory back to the system.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace lumenwick {

// glibc only shrinks its heap from the top, so after many connections have
// closed, the free room below the last live block stays resident; this
// releases it. Costs a walk of the free lists, so call it after bursts, not
// per request. Elsewhere a no-op: the Windows heap decommits large free
// ranges by itself.
void release_free_heap();

// Linux's reactor keeps a record for every socket it has seen and reuses
// it, but never frees it. Made on demand during a burst of connections,
// those records would sit between the connections' memory and keep the
// heap from shrinking once they have closed; made here, before the first
// connection, for `sockets` sockets (as many as can be open at once) on the
// reactor of `executor`, they sit below it. Elsewhere a no-op.
void reserve_socket_records(const boost::asio::any_io_executor& executor, std::size_t sockets);

}  // namespace lumenwick
