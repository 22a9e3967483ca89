#include "core_process/core_slot_win.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "caller/file_access_win.hpp"
#include "caller/process_lineage_win.hpp"
#include "core_process/command_line.hpp"
#include "core_process/core_job_win.hpp"
#include "core_process/core_location_win.hpp"
#include "core_process/core_record_win.hpp"
#include "core_process/core_path.hpp"
#include "core_process/core_process_win.hpp"
#include "core_process/file_digest_win.hpp"
#include "core_process/line_splitter.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {
namespace {

constexpr DWORD STDERR_READ_SIZE = 8192;

struct CreatedCore {
  CoreRecord record;
  win::UniqueHandle stderr_read;
};

// An inheritable copy of one of our standard handles for the child; empty when we have none.
win::UniqueHandle inheritable_copy(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  win::UniqueHandle copy;
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return copy;
  ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// Lets the core inherit exactly the handles it is given, and none of the service's
// sockets, pipes or files, whatever their inherit flag; and puts it in `job` as it is
// created, so that it never exists outside it.
class CoreAttributes {
 public:
  CoreAttributes(std::vector<HANDLE> handles, HANDLE job) : handles_(std::move(handles)), job_(job) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 2, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr,
                                     nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~CoreAttributes() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  CoreAttributes(const CoreAttributes&) = delete;
  CoreAttributes& operator=(const CoreAttributes&) = delete;

  // Null when the list could not be made (GetLastError tells why).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  HANDLE job_;                   // and at this
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Whether the suspended process runs the very file that was hashed: the same
// volume and file ID, whatever names lead to it.
Result<void> image_matches(HANDLE process, HANDLE verified_image) {
  auto expected = win::file_identity(verified_image);
  if (!expected) return std::move(expected.failure().within("cannot identify the verified core file"));
  auto name = win::process_image_path(process);
  if (!name) return std::move(name.failure().within("cannot identify the started core's image"));
  const win::UniqueHandle image(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto actual = image ? win::file_identity(image.get()) : Result<FileIdentity>(win::last_os_error());
  if (!actual) return std::move(actual.failure().within("cannot identify the started core's image"));
  if (*actual != *expected) return Failure("the started program is not the verified core file; it was terminated");
  return {};
}

void end_process(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
}

// Created suspended in `job`, its image checked; not yet let run.
Result<CreatedCore> create_core(const std::string& path, const std::string& arg, HANDLE verified_image, HANDLE job) {
  if (path.find('\0') != std::string::npos) return Failure("the core path contains a NUL character");
  if (arg.find('\0') != std::string::npos) return Failure("the core argument contains a NUL character");

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle stderr_read, stderr_write;
  if (!::CreatePipe(stderr_read.put(), stderr_write.put(), &inherit, 0)) return win::last_os_error();
  if (!::SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0)) return win::last_os_error();
  const auto input = inheritable_copy(STD_INPUT_HANDLE);
  const auto output = inheritable_copy(STD_OUTPUT_HANDLE);

  std::vector<HANDLE> standard_handles;
  for (const HANDLE handle : {input.get(), output.get(), stderr_write.get()})
    if (win::HandleTraits::valid(handle)) standard_handles.push_back(handle);
  const CoreAttributes attributes(std::move(standard_handles), job);
  if (attributes.get() == nullptr) return win::last_os_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = stderr_write.get();
  startup.lpAttributeList = attributes.get();
  const std::wstring image = win::to_wide(path);
  std::wstring command_line = win::to_wide(core_command_line(path, arg));
  PROCESS_INFORMATION created{};
  // Suspended, so that nothing of it runs before its image has been checked. Detached:
  // the service has no console, and a console made for each core would be a console
  // host process per core, which may outlive it.
  if (!::CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr,
                        &startup.StartupInfo,
                        &created))
    return win::last_os_error();
  CoreRecord record{win::UniqueHandle(created.hProcess), win::UniqueHandle(created.hThread)};
  stderr_write.reset();  // the core's copy is the only one left, so its exit ends the stream

  if (auto matches = image_matches(record.process.get(), verified_image); !matches) {
    end_process(record.process.get());
    return std::move(matches).failure();
  }
  return CreatedCore{std::move(record), std::move(stderr_read)};
}

Result<void> resume_core(const CoreRecord& record) {
  if (::ResumeThread(record.thread.get()) != static_cast<DWORD>(-1)) return {};
  OsError failure = win::last_os_error("cannot resume the core");
  end_process(record.process.get());
  return failure;
}

// How long a reader waits, after its core has ended, for the end of the stream: the
// write end may live on in a process that inherited it (a child of the core).
constexpr DWORD END_OF_STREAM_GRACE_MS = 1000;
constexpr DWORD CANCEL_REPEAT_MS = 50;

// What the reader shares with the wait on its core's end, which runs on the system's
// thread pool: no thread of its own per core. Either may outlive the other.
struct ReaderEnd {
  win::UniqueHandle reader;  // the reader's thread, for CancelSynchronousIo
  win::UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> core_ended{false};
};

// The wait's own part. Its callback runs exactly once, when the core ends (every core
// does; stop terminates it), and releases it: nothing ever waits for the callback or
// cancels it, so no callback can find its part gone.
struct CoreEndWait {
  std::shared_ptr<ReaderEnd> end;
  win::UniqueHandle process;  // what is waited for
  std::atomic<HANDLE> registration{nullptr};
};

// Once the core has ended and the stream has not, the blocked read is cancelled (and
// again, should the reader have been between two reads).
void CALLBACK on_core_end(void* context, BOOLEAN) {
  std::unique_ptr<CoreEndWait> wait(static_cast<CoreEndWait*>(context));
  ReaderEnd& end = *wait->end;
  if (::WaitForSingleObject(end.done.get(), END_OF_STREAM_GRACE_MS) != WAIT_OBJECT_0) {
    end.core_ended = true;
    do ::CancelSynchronousIo(end.reader.get());
    while (::WaitForSingleObject(end.done.get(), CANCEL_REPEAT_MS) != WAIT_OBJECT_0);
  }
  HANDLE registration = nullptr;
  while ((registration = wait->registration.load()) == nullptr) ::Sleep(0);  // stored just after registering
  ::UnregisterWait(registration);  // frees it; allowed from its own callback
}

// Whatever is in the pipe now, without waiting for more.
template <typename Feed>
void drain(HANDLE pipe, const Feed& feed, char* buffer) {
  for (;;) {
    DWORD available = 0, n = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    if (!::ReadFile(pipe, buffer, available < STDERR_READ_SIZE ? available : STDERR_READ_SIZE, &n, nullptr)) return;
    feed(std::string_view(buffer, n));
  }
}

void read_lines(HANDLE pipe, const CoreSlot::Sink& sink, const ReaderEnd& end) {
  LineSplitter splitter;
  // The lines that one read completes go to the sink together (one entry of the
  // mirror's queue), so a read of many short lines costs the queue one place.
  std::vector<std::string> lines;
  const auto collect = [&lines](std::string line) { lines.push_back(std::move(line)); };
  const auto hand_on = [&] {
    if (!lines.empty()) sink(std::exchange(lines, {}));
  };
  const auto feed = [&](std::string_view bytes) {
    splitter.feed(bytes, collect);
    hand_on();
  };
  const auto finish = [&] {
    splitter.finish(collect);
    hand_on();
  };
  char buffer[STDERR_READ_SIZE];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_OPERATION_ABORTED && end.core_ended) {
        drain(pipe, feed, buffer);
        finish();
        return;
      }
      if (error == ERROR_OPERATION_ABORTED) continue;  // an interrupted read is repeated
      if (error == ERROR_BROKEN_PIPE) finish();
      return;
    }
    feed(std::string_view(buffer, n));
  }
}

// Ends at the end of the stream, or at most about END_OF_STREAM_GRACE_MS after the core
// (`process`, which the reader owns) has ended.
void read_stderr(win::UniqueHandle pipe, win::UniqueHandle process, const CoreSlot::Sink& sink) {
  win::name_this_thread(L"core-stderr");
  auto end = std::make_shared<ReaderEnd>();
  auto wait = std::make_unique<CoreEndWait>();
  wait->end = end;
  wait->process = std::move(process);
  HANDLE registration = nullptr;
  CoreEndWait* const context = wait.release();  // the callback's once registered
  if (end->done &&
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), end->reader.put(), 0,
                        FALSE, DUPLICATE_SAME_ACCESS) &&
      ::RegisterWaitForSingleObject(&registration, context->process.get(), on_core_end, context, INFINITE,
                                    WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    context->registration = registration;  // the callback waits for this before it lets go
  } else {
    delete context;
  }
  read_lines(pipe.get(), sink, *end);
  if (end->done) ::SetEvent(end->done.get());
}

}  // namespace

CoreSlot::CoreSlot(Sink sink, CoreLedger* ledger, std::wstring job_name)
    : sink_(std::move(sink)), ledger_(ledger), job_name_(std::move(job_name)) {}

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
  core.record.owner = std::move(owner);
  core.record.stamp = running_core_of(core.record.process.get(), verified_image);
  // Written before the core runs; should that fail, its job still gives it back to a later run.
  if (ledger_)
    if (auto recorded = ledger_->launched(core.record.process.get(), verified_image, core.record.owner); !recorded)
      sink_({core_not_recorded_line(message(recorded.failure()))});
  if (auto resumed = resume_core(core.record); !resumed) {
    if (ledger_) ledger_->stopped();
    return failed(std::move(resumed).failure());
  }
  // The reader's own handle on the core, to see it end.
  win::UniqueHandle watched;
  ::DuplicateHandle(::GetCurrentProcess(), core.record.process.get(), ::GetCurrentProcess(), watched.put(),
                    SYNCHRONIZE, FALSE, 0);
  {
    std::lock_guard lock(record_mutex_);
    record_ = std::move(core.record);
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

class VerifiedCandidate final : public CoreCandidate {
 public:
  VerifiedCandidate(CoreSlot& slot, std::string path, HANDLE caller_token, std::string owner)
      : slot_(slot), path_(std::move(path)), caller_token_(caller_token), owner_(std::move(owner)) {
    if (core_path_allowed(path_) && on_fixed_drive(path_)) elements_ = inspect_core_path(path_);
  }
  Result<void> check_location() override { return elements_ ? check_core_location(*elements_) : Result<void>(); }
  DataOpen open_data() override {
    if (!elements_) return DataOpen::Failed;
    // Nothing of a file the caller could not read is told, its digest included; judged
    // on the inspected file's descriptor, before its data is opened.
    if (!caller_checked_ && !caller_may_read(caller_token_, elements_->back().handle.get())) return DataOpen::Failed;
    caller_checked_ = true;
    switch (hold_.take(*elements_)) {
      case HoldResult::Held:
        return DataOpen::Opened;
      case HoldResult::Busy:
        return DataOpen::Busy;
      default:
        return DataOpen::Failed;
    }
  }
  std::string busy_text() override {
    const std::wstring* folder = elements_ ? hold_.busy_folder(*elements_) : nullptr;
    return folder ? folder_in_use_text(win::to_utf8(*folder)) : std::string();
  }
  std::string digest() override { return file_digest_hex(hold_.file()); }
  Result<void> launch(const std::string& arg) override { return slot_.launch(path_, arg, hold_.file(), owner_); }

 private:
  CoreSlot& slot_;
  std::string path_;
  HANDLE caller_token_;
  std::string owner_;
  std::optional<std::vector<PathElement>> elements_;  // inspected first, then held in that order
  CoreHold hold_;
  bool caller_checked_ = false;
};

}  // namespace

OpenCandidate verified_candidates(CoreSlot& slot, HANDLE caller_token, std::string owner) {
  return [&slot, caller_token, owner = std::move(owner)](const std::string& path) {
    return std::make_unique<VerifiedCandidate>(slot, path, caller_token, owner);
  };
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
  static NoDestructor<CoreSlot> slot(line_sink_all, &*ledger, CORE_JOB_NAME);
  return *slot;
}

}  // namespace lumenwick
