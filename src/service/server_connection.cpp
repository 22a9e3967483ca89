/*
 * Turns a connection's first stop request into one posted run of its current stop action; later
 * requests do nothing.
 */
#include "service/server_connection.hpp"

#include <boost/asio/post.hpp>

namespace lumenwick::server_detail {

void Connection::request_stop() {
  if (stop_requested.exchange(true)) return;
  boost::asio::post(executor, [self = shared_from_this()] {
    const std::lock_guard lock(self->stop_mutex_);
    if (self->on_stop_) self->on_stop_();
  });
}

}  // namespace lumenwick::server_detail
