#pragma once
// The core's runs as the service tells them: every launch is a new run, and the
// latest one is kept after it ended, with how it ended. Pure bookkeeping, so every
// way a run can end can be tried in a table.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core_process/core_status.hpp"

namespace lumenwick {

// Where a run begins: who started it, its process.
struct RunStart {
  std::uint32_t pid = 0;
  std::int64_t started_at_ms = 0;
  std::string owner_sid;
  bool owner_is_administrator = false;
};

// Any thread. Outlives the waits on the cores' ends (shared by them).
class CoreRuns {
 public:
  // Called once per ended run, after the facts say so, outside the lock.
  using EndNotice = std::function<void(const CoreRunFacts& ended)>;
  explicit CoreRuns(EndNotice on_end = nullptr) : on_end_(std::move(on_end)) {}
  // Later ends go to `on_end` instead.
  void notify_ends_to(EndNotice on_end);

  // Later runs count on from `run` (the last one an earlier instance of the service recorded).
  void continue_from(std::uint64_t run);
  // A launched core: its run, one more than the last.
  std::uint64_t launched(const RunStart& start);
  // A core an earlier instance left running: its recorded run (0 for a record that
  // names none: it then gets the next one), whose output nobody reads.
  std::uint64_t adopted(const RunStart& start, std::uint64_t recorded_run);
  // `run` is about to be ended `by` a stop or a replacement: whoever reports its end
  // first (the stop, or the wait that sees the process go), it ended that way.
  void stopping(std::uint64_t run, CoreEnd by);
  // The end of `run`; only the first report of a run's end counts (a stop's, or the
  // wait's that saw the process end). False when it was not the latest running one.
  bool ended(std::uint64_t run, std::optional<std::uint32_t> exit_code, CoreEnd by, std::int64_t at_ms);
  CoreRunFacts latest() const;

 private:
  std::uint64_t begin(const RunStart& start, std::uint64_t run, bool captured);  // holding mutex_

  mutable std::mutex mutex_;
  CoreRunFacts latest_;
  std::uint64_t last_run_ = 0;
  std::optional<CoreEnd> stopping_;  // of the latest run
  EndNotice on_end_;
};

// Unix milliseconds of a system time in 100 ns units since 1601 (a FILETIME).
std::int64_t unix_ms_from_filetime(std::uint64_t filetime);

// helper.log's and the recent lines' note of an ended core: "[helper] the core
// (PID 4242, run 3) exited by itself with exit code 3".
std::string core_ended_line(const CoreRunFacts& ended);

}  // namespace lumenwick
