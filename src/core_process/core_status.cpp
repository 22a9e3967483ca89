#include "core_process/core_status.hpp"

#include <nlohmann/json.hpp>

#include "helper_log/log_line.hpp"
#include "platform/well_known_sids.hpp"

namespace lumenwick {
namespace {

using nlohmann::ordered_json;

std::string rfc3339(std::int64_t unix_ms) { return format_timestamp(unix_ms < 0 ? 0 : unix_ms); }

// Text from callers and the core may hold anything: invalid UTF-8 becomes U+FFFD.
std::string dumped(const ordered_json& document) {
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json core_json(const CoreRunFacts& core, std::string_view asking_sid) {
  ordered_json out;
  out["state"] = core_state_name(core.state);
  out["run"] = core.run;
  if (core.state == CoreState::none) return out;
  out["pid"] = core.pid;
  out["started_at"] = rfc3339(core.started_at_ms);
  out["started_by"] = started_by(core, asking_sid);
  out["output_captured"] = core.output_captured;
  if (core.state == CoreState::exited) {
    if (core.exit_code) out["exit_code"] = *core.exit_code;
    else out["exit_code"] = nullptr;
    out["ended_at"] = rfc3339(core.ended_at_ms);
    out["ended_by"] = core_end_name(core.ended_by);
  }
  return out;
}

}  // namespace

std::string_view started_by(const CoreRunFacts& core, std::string_view asking_sid) {
  if (!asking_sid.empty() && core.owner_sid == asking_sid) return "you";
  if (core.owner_sid == SYSTEM_SID) return "SYSTEM";
  if (core.owner_is_administrator) return "an administrator";
  return "another user";
}

std::string_view core_state_name(CoreState state) {
  switch (state) {
    case CoreState::none: return "none";
    case CoreState::running: return "running";
    case CoreState::exited: return "exited";
  }
  return "none";
}

std::string_view core_end_name(CoreEnd end) {
  switch (end) {
    case CoreEnd::stop: return "stop";
    case CoreEnd::replaced: return "replaced";
    case CoreEnd::itself: return "itself";
  }
  return "itself";
}

std::string status_json(const ServiceFacts& service, const CoreRunFacts& core, std::string_view asking_sid) {
  ordered_json document;
  document["service"] = {{"version", service.version},
                         {"api", INTERFACE_API},
                         {"pid", service.pid},
                         {"started_at", rfc3339(service.started_at_ms)}};
  document["core"] = core_json(core, asking_sid);
  return dumped(document);
}

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<CoreState> state_named(std::string_view name) {
  for (const CoreState state : {CoreState::none, CoreState::running, CoreState::exited})
    if (core_state_name(state) == name) return state;
  return std::nullopt;
}

Result<void> take_status_parameter(std::string_view name, std::string_view value, StatusQuery& query) {
  if (name == "after") {
    if (!(query.after = whole_number(value))) return Failure("after must be a run number");
  } else if (name == "state") {
    const auto state = state_named(value);
    if (!state) return Failure("state must be none, running or exited");
    query.state = *state;
  } else if (name == "wait") {
    const auto seconds = whole_number(value);
    if (!seconds || *seconds > MAX_STATUS_WAIT_SECONDS) return Failure("wait must be 0 to 60 seconds");
    query.wait_seconds = static_cast<unsigned>(*seconds);
  } else {
    return Failure("unknown query parameter: " + std::string(name));
  }
  return {};
}

}  // namespace

Result<StatusQuery> read_status_query(std::string_view target) {
  StatusQuery query;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return Failure("a query parameter has no value: " + std::string(pair));
    if (auto taken = take_status_parameter(pair.substr(0, equals), pair.substr(equals + 1), query); !taken)
      return std::move(taken).failure();
  }
  return query;
}

bool status_differs(const StatusQuery& query, const CoreRunFacts& core) {
  return !query.after || core.run != *query.after || core.state != query.state;
}

std::string stop_json(bool stopped, const CoreRunFacts& latest) {
  ordered_json document;
  document["outcome"] = stopped ? "stopped" : "none-running";
  document["run"] = latest.run;
  if (latest.exit_code) document["exit_code"] = *latest.exit_code;
  else document["exit_code"] = nullptr;
  return dumped(document);
}

std::string logs_page_json(const RecentPage& page) {
  ordered_json entries = ordered_json::array();
  for (const RecentEntry& entry : page.entries) {
    std::string_view text = entry.text;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.time.time_since_epoch()).count();
    entries.push_back({{"seq", entry.seq},
                       {"time", rfc3339(ms)},
                       {"source", entry.source == EntrySource::core ? "core" : "helper"},
                       {"run", entry.run},
                       {"text", text}});
  }
  ordered_json document;
  document["entries"] = std::move(entries);
  document["next"] = page.next;
  document["missed"] = page.missed;
  return dumped(document);
}

}  // namespace lumenwick
