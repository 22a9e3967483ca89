#include "core_process/core_runs.hpp"

#include <algorithm>
#include <utility>

namespace lumenwick {

void CoreRuns::notify_ends_to(EndNotice on_end) {
  std::lock_guard lock(mutex_);
  on_end_ = std::move(on_end);
}

void CoreRuns::continue_from(std::uint64_t run) {
  std::lock_guard lock(mutex_);
  last_run_ = std::max(last_run_, run);
}

std::uint64_t CoreRuns::begin(const RunStart& start, std::uint64_t run, bool captured) {
  last_run_ = std::max(last_run_, run);
  latest_ = CoreRunFacts{};
  stopping_.reset();
  latest_.state = CoreState::running;
  latest_.run = run;
  latest_.pid = start.pid;
  latest_.started_at_ms = start.started_at_ms;
  latest_.owner_sid = start.owner_sid;
  latest_.owner_is_administrator = start.owner_is_administrator;
  latest_.output_captured = captured;
  return run;
}

std::uint64_t CoreRuns::launched(const RunStart& start) {
  std::lock_guard lock(mutex_);
  return begin(start, last_run_ + 1, true);
}

std::uint64_t CoreRuns::adopted(const RunStart& start, std::uint64_t recorded_run) {
  std::lock_guard lock(mutex_);
  return begin(start, recorded_run != 0 ? recorded_run : last_run_ + 1, false);
}

void CoreRuns::stopping(std::uint64_t run, CoreEnd by) {
  std::lock_guard lock(mutex_);
  if (latest_.state == CoreState::running && latest_.run == run) stopping_ = by;
}

bool CoreRuns::ended(std::uint64_t run, std::optional<std::uint32_t> exit_code, CoreEnd by, std::int64_t at_ms) {
  CoreRunFacts ended;
  EndNotice notice;
  {
    std::lock_guard lock(mutex_);
    if (latest_.state != CoreState::running || latest_.run != run) return false;
    latest_.state = CoreState::exited;
    latest_.exit_code = exit_code;
    latest_.ended_by = stopping_.value_or(by);
    latest_.ended_at_ms = at_ms;
    ended = latest_;
    notice = on_end_;
  }
  if (notice) notice(ended);
  return true;
}

CoreRunFacts CoreRuns::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::int64_t unix_ms_from_filetime(std::uint64_t filetime) {
  constexpr std::int64_t FROM_1601_MS = 11644473600000;
  return static_cast<std::int64_t>(filetime / 10000) - FROM_1601_MS;
}

std::string core_ended_line(const CoreRunFacts& ended) {
  std::string line = "[helper] the core (PID " + std::to_string(ended.pid) + ", run " + std::to_string(ended.run) + ")";
  switch (ended.ended_by) {
    case CoreEnd::stop: line += " was stopped"; break;
    case CoreEnd::replaced: line += " was replaced by a new one"; break;
    case CoreEnd::itself: line += " exited by itself"; break;
  }
  line += ended.exit_code ? " with exit code " + std::to_string(*ended.exit_code) : std::string("; its exit code is unknown");
  return line;
}

}  // namespace lumenwick
