#pragma once
// What a client may know of the service and its core, as the typed routes give it:
// pure, so that every state and every kind of asker can be tried in a table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_process/recent_lines.hpp"
#include "platform/result.hpp"

namespace lumenwick {

// The interface's own version: raised only when a change would break a client.
inline constexpr int INTERFACE_API = 1;

struct ServiceFacts {
  std::string version;  // the project version, e.g. "1.0.0"
  std::uint32_t pid = 0;
  std::int64_t started_at_ms = 0;  // Unix milliseconds
};

enum class CoreState { none, running, exited };
enum class CoreEnd { stop, replaced, itself };

// The latest run of the core, as the slot knows it.
struct CoreRunFacts {
  CoreState state = CoreState::none;
  std::uint64_t run = 0;  // grows with every launch; 0 before the first
  std::uint32_t pid = 0;
  std::int64_t started_at_ms = 0;
  std::string owner_sid;       // who started it
  bool owner_is_administrator = false;
  bool output_captured = true;  // false for a core taken back from an earlier instance
  // Once it has ended.
  std::optional<std::uint32_t> exit_code;
  std::int64_t ended_at_ms = 0;
  CoreEnd ended_by = CoreEnd::itself;
};

// Who started the core, as the asking caller may be told: "you", "SYSTEM",
// "an administrator" or "another user"; never an account's name or SID.
std::string_view started_by(const CoreRunFacts& core, std::string_view asking_sid);

std::string_view core_state_name(CoreState state);
std::string_view core_end_name(CoreEnd end);

// The GET /v1/status document.
std::string status_json(const ServiceFacts& service, const CoreRunFacts& core, std::string_view asking_sid);

// GET /v1/status?after=R&state=S&wait=W: answered once the latest run is not R or
// its state not S ("running" when not named), or after W seconds (at most 60).
inline constexpr unsigned MAX_STATUS_WAIT_SECONDS = 60;
struct StatusQuery {
  std::optional<std::uint64_t> after;
  CoreState state = CoreState::running;
  unsigned wait_seconds = 0;
};
// The query of a status request's target; refused with the reason.
Result<StatusQuery> read_status_query(std::string_view target);
// Whether the core is no longer as the query names it (always, for one that names no run).
bool status_differs(const StatusQuery& query, const CoreRunFacts& core);

// The POST /v1/stop document: {"outcome": "stopped" | "none-running", "run", "exit_code"},
// of the latest run (run 0 and a null exit code when there was none).
std::string stop_json(bool stopped, const CoreRunFacts& latest);

// The GET /v1/logs document: {"entries": [{"seq", "time", "source", "run", "text"}...],
// "next": N, "missed": M}; a text without its line feed, invalid UTF-8 as U+FFFD.
std::string logs_page_json(const RecentPage& page);

}  // namespace lumenwick
