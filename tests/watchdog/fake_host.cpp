/*
 * Writes owner markers as JSON text and runs watchdog coroutines to completion from ordinary test
 * bodies. Every run gets its own io_context. An exception from the coroutine is rethrown to the
 * caller, which is how tests can expect StopLoop or PassAbandoned.
 */
#include "fake_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace lumenwick::watchdog::testing {

std::string marker_json(std::string_view proxy_server, std::string_view pid, std::string_view host,
                        std::string_view port, std::string_view set_at, std::string_view schema) {
  // Schema, port and pid go in without quotes, so a caller can pass null or -7. Nothing is
  // escaped.
  std::string out = R"({"schema_version":)";
  out += schema;
  out += R"(,"host":")";
  out += host;
  out += R"(","port":)";
  out += port;
  out += R"(,"pid":)";
  out += pid;
  out += R"(,"proxy_server":")";
  out += proxy_server;
  out += R"(","set_at":")";
  out += set_at;
  out += R"("})";
  return out;
}

namespace {
template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    // On failure value is just a default-constructed T, so it is not kept.
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}
}  // namespace

Verdict run(boost::asio::awaitable<Verdict> work) { return run_to_end(std::move(work)); }
bool run(boost::asio::awaitable<bool> work) { return run_to_end(std::move(work)); }

void run(boost::asio::awaitable<void> work) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lumenwick::watchdog::testing
