#pragma once
// The control interface's HTTP server: HTTP/1.x with keep-alive and HTTP/2
// with prior knowledge on one listener, every connection its own task on the
// given executor, and a graceful stop.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "service/router.hpp"
#include "service/server_limits.hpp"

namespace lumenwick {

// bind() comes before serve(); the server is destroyed after serve() has
// completed, or without serving (which closes the listener).
class ControlServer {
 public:
  // Connections and their handlers run on `executor`, which may have many threads.
  ControlServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens, binds and listens (without address reuse; exclusive on Windows). A failure
  // is the OS error, "error creating server listener" being what failed.
  Result<void> bind(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until stop(), then completes once every connection has ended.
  boost::asio::awaitable<void> serve();

  // Thread-safe and idempotent: closes the listener, closes idle connections,
  // lets requests in progress be answered, then their connections close.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumenwick
