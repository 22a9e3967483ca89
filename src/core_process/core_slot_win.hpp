#pragma once
// The one supervised core: launch with standard error on a pipe, stop, liveness.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "caller/through_core.hpp"
#include "core_process/core_runs.hpp"
#include "core_process/core_stderr_reader_win.hpp"
#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

// Releasing a record closes the handles; it never terminates the process.
struct CoreRecord {
  win::UniqueHandle process;
  win::UniqueHandle thread;
  std::string owner;  // user SID of whoever started it
  std::optional<RunningCore> stamp;  // what the through-core rule compares callers with
  std::uint64_t run = 0;
};

// Where the slot writes down the core it holds, for the next instance of the service
// (the core outlives a service stop); called in the slot's turn, `launched` before the
// core is let run. A failure says why, for the recent lines.
class CoreLedger {
 public:
  virtual ~CoreLedger() = default;
  virtual Result<void> launched(HANDLE process, HANDLE verified_image, const std::string& owner,
                                std::uint64_t run) = 0;
  virtual void stopped() = 0;
};

class CoreSlot {
 public:
  // Receives launch failure texts (one line a call) and the stderr lines, those of
  // one read in one call; each stderr reader thread keeps its own copy, so it must
  // stay usable after the slot is gone.
  using Sink = CoreLineSink;
  // Every core is created in the job `job_name` (core_job_win.hpp); an unnamed one of
  // the slot's own when it is empty.
  explicit CoreSlot(Sink sink, CoreLedger* ledger = nullptr, std::wstring job_name = {});
  // Lines of later launches go to `sink` (readers already running keep theirs).
  void send_lines_to(Sink sink);

  // Puts back a core that an earlier instance of the service left running, if the slot
  // is empty; stop, launch and running treat it as any core. Its standard error is
  // read by nobody. It belongs to `owner`, as recorded, and keeps its recorded run
  // (the next one, for a record that names none).
  bool adopt(win::UniqueHandle process, std::string owner, std::uint64_t recorded_run = 0);

  // Stops the recorded core, then creates `path` with `arg` suspended in the core's
  // job, checks that its image is the file behind `verified_image` (held open, denying
  // writes, by the caller until this returns), writes it down and only then lets it
  // run. A failure's text also goes to the sink, and so does a core that could not be
  // written down (it runs: its job keeps it for a later run). Launches and stops take turns.
  // The core belongs to `owner` (a user SID; an administrator's when told so) while
  // it runs. Its run, once it runs.
  Result<std::uint64_t> launch(const std::string& path, const std::string& arg, HANDLE verified_image,
                               std::string owner = {}, bool owner_is_administrator = false);
  // Terminates (exit code 1) and waits without a time limit.
  void stop();
  // False for an empty slot and for a core that has ended (its record is released then).
  // Never waits for a launch or a stop in progress (the core being stopped counts as gone).
  bool running();
  // Whose the running core is; absent when none runs (an ended core is released, as by running()).
  std::optional<std::string> owner();
  // The running core's process and image file; absent when none runs (or it cannot be told).
  std::optional<RunningCore> running_core();
  // Every run and how the latest one ended; each end is noted once, also one that
  // nobody asked about (the core exited by itself).
  CoreRuns& runs() { return *runs_; }
 private:
  friend struct CoreSlotInspector;  // the tests' view of the record

  void stop_in_turn(CoreEnd by);
  bool running_holding_lock();
  Result<HANDLE> job_in_turn();

  std::mutex turn_mutex_;    // held by a launch or a stop throughout, waits included
  std::mutex record_mutex_;  // held only to look at or swap the record
  std::optional<CoreRecord> record_;
  Sink sink_;
  CoreLedger* ledger_;
  std::wstring job_name_;
  win::UniqueHandle job_;  // opened at the first launch, in its turn
  std::shared_ptr<CoreRuns> runs_;  // shared with the waits on the cores' ends
};

// The process-wide slot. Its lines are dropped until the service body hands it
// the line sink (send_lines_to), at start-up.
CoreSlot& core_slot();

}  // namespace lumenwick
