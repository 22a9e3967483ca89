#pragma once
// The HTTP/1.0 and 1.1 half of the control server.
#include "service/server_connection.hpp"

namespace lumenwick::server_detail {

// `received`: the bytes read while looking for the HTTP/2 connection preface.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string received);

}  // namespace lumenwick::server_detail
