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
#include "platform/no_destructor.hpp"

namespace lumenwick {

CoreSlot::CoreSlot(Sink sink, CoreLedger* ledger, std::wstring job_name)
    : sink_(std::move(sink)), ledger_(ledger), job_name_(std::move(job_name)) {}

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

bool CoreSlot::adopt(win::UniqueHandle process, std::string owner) {
  std::lock_guard turn(turn_mutex_);
  std::lock_guard lock(record_mutex_);
  if (record_) return false;
  std::optional<RunningCore> stamp = running_core_of(process.get(), nullptr);
  record_ = CoreRecord{std::move(process), win::UniqueHandle(), std::move(owner), stamp};
  return true;
}

Result<void> CoreSlot::launch(const std::string& path, const std::string& arg, HANDLE verified_image,
                              std::string owner) {
  // One turn across stop and creation: no other start can slip a core in between.
  std::lock_guard turn(turn_mutex_);
  stop_in_turn();
  const auto failed = [this](Failure failure) -> Result<void> {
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
  // Written before the core runs; should that fail, its job still gives it back to a later run.
  if (ledger_)
    if (auto recorded = ledger_->launched(record.process.get(), verified_image, record.owner); !recorded)
      sink_({core_not_recorded_line(message(recorded.failure()))});
  if (auto resumed = resume_core(record.process.get(), record.thread.get()); !resumed) {
    if (ledger_) ledger_->stopped();
    return failed(std::move(resumed).failure());
  }
  // The reader's own handle on the core, to see it end.
  win::UniqueHandle watched;
  ::DuplicateHandle(::GetCurrentProcess(), record.process.get(), ::GetCurrentProcess(), watched.put(),
                    SYNCHRONIZE, FALSE, 0);
  {
    std::lock_guard lock(record_mutex_);
    record_ = std::move(record);
  }
  try {
    std::thread(read_stderr, std::move(core.stderr_read), std::move(watched), sink_).detach();
  } catch (const std::system_error& e) {
    // The core runs on; with the read end closed its stderr writes fail instead of blocking.
    sink_({"the core's standard error cannot be read: " + e.code().message()});
  }
  return {};
}

void CoreSlot::stop() {
  std::lock_guard turn(turn_mutex_);
  stop_in_turn();
}

void CoreSlot::stop_in_turn() {
  std::optional<CoreRecord> record;
  {
    std::lock_guard lock(record_mutex_);
    record.swap(record_);
  }
  if (!record) return;
  // Failures (access denied for a core that already ended, among others) change nothing:
  // the wait below returns once the process is gone.
  ::TerminateProcess(record->process.get(), 1);
  ::WaitForSingleObject(record->process.get(), INFINITE);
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
  DWORD code = 0;
  if (!::GetExitCodeProcess(record_->process.get(), &code)) return true;
  record_.reset();
  return false;
}

namespace {

// The record in the data directory; a failure to write it costs one log line.
class RecordLedger final : public CoreLedger {
 public:
  Result<void> launched(HANDLE process, HANDLE verified_image, const std::string& owner) override {
    const auto identity = launched_core_identity(process, verified_image);
    Result<void> recorded =
        identity ? write_core_record({*identity, owner}) : Result<void>(Failure("it cannot be identified"));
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
