#pragma once
// The HTTP/2 (prior knowledge) half of the control server.
#include "service/server_connection.hpp"

namespace lumenwick::server_detail {

// `received`: the bytes read, the connection preface first.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received);

}  // namespace lumenwick::server_detail
