#pragma once
// The service body: start-up order, route table, serving and the final report.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/on_demand_pool.hpp"

namespace lumenwick {

inline constexpr unsigned short CONTROL_PORT = 47992;
inline constexpr std::string_view STARTUP_MARKER = "[helper] startup marker VN_HELPER_PORT=47992";

struct RunTime {
  boost::asio::any_io_executor io;        // the I/O thread's run time
  OnDemandPool::executor_type blocking;  // its blocking-task pool
};

// Runs to completion; reports Running and Stopped itself and never fails outward.
boost::asio::awaitable<void> run_service(RunTime runtime);

// The watchdog's pass at Preshutdown, bounded to 5 s by itself.
boost::asio::awaitable<void> pre_shutdown_pass();

}  // namespace lumenwick
