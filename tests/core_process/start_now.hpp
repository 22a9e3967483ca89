#pragma once
// The start pipeline run to its end on workers of the test's own, as the routes run it.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "core_process/serial_worker.hpp"
#include "core_process/start_pipeline.hpp"

namespace lumenwick {

// For tests of everything but the argument rule.
inline Result<void> any_argument(const std::string&) { return {}; }

// A busy file is tried `tries` times, 50 ms apart.
inline StartAnswer start_now(const HttpRequest& request, std::string_view allowed_digest, const OpenCandidate& open,
                             int tries = 4, const ArgumentCheck& check_argument = any_argument) {
  SerialWorker checks(8), control(8);
  StartSystem system;
  system.allowed_digest = std::string(allowed_digest);
  system.open = open;
  system.check_argument = check_argument;
  system.checks = &checks;
  system.busy_pauses = RetryPauses(static_cast<std::size_t>(tries - 1), std::chrono::milliseconds(50));
  system.control = &control;
  boost::asio::io_context io;
  std::optional<StartAnswer> answer;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer = co_await run_start(request, std::move(system)); },
      boost::asio::detached);
  io.run();
  return std::move(*answer);
}

}  // namespace lumenwick
