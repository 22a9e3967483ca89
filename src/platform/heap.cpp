#include "platform/heap.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>  // defines __GLIBC__ where it is glibc
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumenwick {

void release_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void reserve_socket_records(const boost::asio::any_io_executor& executor, std::size_t sockets) {
#ifdef BOOST_ASIO_HAS_EPOLL
  std::vector<boost::asio::ip::tcp::socket> opened;
  opened.reserve(sockets);
  for (std::size_t i = 0; i < sockets; ++i) {
    boost::system::error_code ec;
    opened.emplace_back(executor).open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;  // out of descriptors: the rest are made when needed
  }
#else
  (void)executor;
  (void)sockets;
#endif
}

}  // namespace lumenwick
