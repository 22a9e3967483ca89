#include "core_process/core_slot_win.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "caller/process_lineage_win.hpp"
#include "core_process/core_job_win.hpp"
#include "core_process/core_launch_win.hpp"
#include "core_process/core_record_win.hpp"
#include "core_process/core_stderr_reader_win.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {
namespace {

std::int64_t now_ms() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return unix_ms_from_filetime((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::optional<std::uint32_t> exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) return std::nullopt;
  return code;
}

RunStart run_start_of(HANDLE process, std::string owner, bool owner_is_administrator = false) {
  const auto created = win::process_creation_time(process);
  return RunStart{::GetProcessId(process), created ? unix_ms_from_filetime(*created) : now_ms(), std::move(owner),
                  owner_is_administrator};
}

// How a core's end is noted when it ends by itself (unless a stop did first); the
// runs it reports to are shared, so the watch never finds them gone.
CoreEndNote end_note(std::shared_ptr<CoreRuns> runs, std::uint64_t run) {
  return [runs = std::move(runs), run](HANDLE process) {
    runs->ended(run, exit_code_of(process), CoreEnd::itself, now_ms());
  };
}

// The core's handle for a watch: to wait on it and read its exit code.
win::UniqueHandle watched_handle(HANDLE process) {
  win::UniqueHandle watched;
  ::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), watched.put(),
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
  return watched;
}

// Without a watch (no handle or no thread), the end is still noted when running() finds it.
void watch_core_end(HANDLE process, std::shared_ptr<CoreRuns> runs, std::uint64_t run) {
  if (win::UniqueHandle watched = watched_handle(process)) watch_core(std::move(watched), end_note(std::move(runs), run));
}

}  // namespace

CoreSlot::CoreSlot(Sink sink, CoreLedger* ledger, std::wstring job_name)
    : sink_(std::move(sink)), ledger_(ledger), job_name_(std::move(job_name)), runs_(std::make_shared<CoreRuns>()) {}

void CoreSlot::send_lines_to(Sink sink) {
  std::lock_guard turn(turn_mutex_);
  sink_ = std::move(sink);
}

Result<HANDLE> CoreSlot::job_in_turn() {
  if (!job_) {
    auto opened = open_core_job(job_name_);
    if (!opened) return std::move(opened).failure();
    job_ = std::move(*opened);
  }
  return job_.get();
}

bool CoreSlot::adopt(win::UniqueHandle process, std::string owner, std::uint64_t recorded_run) {
  std::lock_guard turn(turn_mutex_);
  std::lock_guard lock(record_mutex_);
  if (record_) return false;
  std::optional<RunningCore> stamp = running_core_of(process.get(), nullptr);
  const std::uint64_t run = runs_->adopted(run_start_of(process.get(), owner), recorded_run);
  watch_core_end(process.get(), runs_, run);
  record_ = CoreRecord{std::move(process), win::UniqueHandle(), std::move(owner), stamp, run};
  return true;
}

Result<std::uint64_t> CoreSlot::launch(const std::string& path, const std::string& arg, HANDLE verified_image,
                                       std::string owner, bool owner_is_administrator) {
  // One turn across stop and creation: no other start can slip a core in between.
  std::lock_guard turn(turn_mutex_);
  stop_in_turn(CoreEnd::replaced);
  const auto failed = [this](Failure failure) -> Result<std::uint64_t> {
    sink_({message(failure)});
    return failure;
  };
  const auto job = job_in_turn();
  if (!job) return failed(job.failure());
  auto created = create_core(path, arg, verified_image, *job);
  if (!created) return failed(std::move(created).failure());
  CreatedCore& core = *created;
  CoreRecord record{std::move(core.process), std::move(core.thread), std::move(owner)};
  record.stamp = running_core_of(record.process.get(), verified_image);
  record.run = runs_->launched(run_start_of(record.process.get(), record.owner, owner_is_administrator));
  // Written before the core runs; should that fail, its job still gives it back to a later run.
  if (ledger_)
    if (auto recorded = ledger_->launched(record.process.get(), verified_image, record.owner, record.run); !recorded)
      sink_({core_not_recorded_line(message(recorded.failure()))});
  if (auto resumed = resume_core(record.process.get(), record.thread.get()); !resumed) {
    runs_->ended(record.run, exit_code_of(record.process.get()), CoreEnd::itself, now_ms());
    if (ledger_) ledger_->stopped();
    return failed(std::move(resumed).failure());
  }
  const std::uint64_t run = record.run;
  // The reader watches the core's end too: one waiting thread for both.
  win::UniqueHandle watched = watched_handle(record.process.get());
  HANDLE process = record.process.get();  // the record's: no stop can close it while we hold the turn
  {
    std::lock_guard lock(record_mutex_);
    record_ = std::move(record);
  }
  try {
    std::thread(read_stderr, std::move(core.stderr_read), std::move(watched), sink_, end_note(runs_, run)).detach();
  } catch (const std::system_error& e) {
    // The core runs on; with the read end closed its stderr writes fail instead of blocking.
    sink_({"the core's standard error cannot be read: " + e.code().message()});
    watch_core_end(process, runs_, run);
  }
  return run;
}

void CoreSlot::stop() {
  std::lock_guard turn(turn_mutex_);
  stop_in_turn(CoreEnd::stop);
}

void CoreSlot::stop_in_turn(CoreEnd by) {
  std::optional<CoreRecord> record;
  {
    std::lock_guard lock(record_mutex_);
    record.swap(record_);
  }
  if (!record) return;
  // A core that ended before the stop came ended by itself.
  if (::WaitForSingleObject(record->process.get(), 0) != WAIT_OBJECT_0) runs_->stopping(record->run, by);
  // Failures (access denied for a core that already ended, among others) change nothing:
  // the wait below returns once the process is gone.
  ::TerminateProcess(record->process.get(), 1);
  ::WaitForSingleObject(record->process.get(), INFINITE);
  runs_->ended(record->run, exit_code_of(record->process.get()), CoreEnd::itself, now_ms());
  if (ledger_) ledger_->stopped();
}

bool CoreSlot::running() {
  std::lock_guard lock(record_mutex_);
  return running_holding_lock();
}

std::optional<std::string> CoreSlot::owner() {
  std::lock_guard lock(record_mutex_);
  if (!running_holding_lock()) return std::nullopt;
  return record_->owner;
}

std::optional<RunningCore> CoreSlot::running_core() {
  std::lock_guard lock(record_mutex_);
  if (!running_holding_lock()) return std::nullopt;
  return record_->stamp;
}

bool CoreSlot::running_holding_lock() {
  if (!record_) return false;
  if (::WaitForSingleObject(record_->process.get(), 0) != WAIT_OBJECT_0) return true;
  const auto code = exit_code_of(record_->process.get());
  if (!code) return true;
  runs_->ended(record_->run, code, CoreEnd::itself, now_ms());
  record_.reset();
  return false;
}

namespace {

// The record in the data directory; a failure to write it costs one log line.
class RecordLedger final : public CoreLedger {
 public:
  Result<void> launched(HANDLE process, HANDLE verified_image, const std::string& owner,
                        std::uint64_t run) override {
    const auto identity = launched_core_identity(process, verified_image);
    Result<void> recorded =
        identity ? write_core_record({*identity, owner, run}) : Result<void>(Failure("it cannot be identified"));
    if (!recorded) append_log_line(core_not_recorded_line(message(recorded.failure())));
    return recorded;
  }
  void stopped() override { remove_core_record(); }
};

}  // namespace

CoreSlot& core_slot() {
  // Never destroyed: a request or the watchdog may still use it while the process exits.
  static NoDestructor<RecordLedger> ledger;
  static NoDestructor<CoreSlot> slot([](std::vector<std::string>) {}, &*ledger, CORE_JOB_NAME);
  return *slot;
}

}  // namespace lumenwick
