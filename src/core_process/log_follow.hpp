#pragma once
// GET /v1/logs: the recent lines after a client's cursor, as JSON, and the long
// poll that waits for the next entry on a timer, never on a thread.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core_process/recent_lines.hpp"
#include "route/http.hpp"
#include "route/route_rules.hpp"

namespace lumenwick {

inline constexpr unsigned MAX_LOGS_WAIT_SECONDS = 60;
inline constexpr std::string_view TOO_MANY_LOG_WAITS_TEXT = "too many requests are waiting for log entries";
// A waiting request lasts up to a minute; another may well have ended by then.
inline constexpr unsigned LOG_WAIT_RETRY_SECONDS = 5;
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// "?after=N&wait=S", each optional, each at most once; empty pairs are passed over.
struct LogsQuery {
  std::uint64_t after = 0;
  std::chrono::seconds wait{0};
};

// The query of a /v1/logs target, or its 400: an unknown parameter, a value that
// is not a decimal number, a wait over MAX_LOGS_WAIT_SECONDS.
std::variant<LogsQuery, Rejection> read_logs_query(std::string_view target);

// The page after `query.after`; with nothing there and a wait asked for, the
// page once an entry comes or the wait ends. 503 while `caller` (or everyone)
// already has as many requests waiting as the buffer allows.
boost::asio::awaitable<HttpReply> follow_logs(RecentLines& recent, LogsQuery query, std::string caller);

}  // namespace lumenwick
