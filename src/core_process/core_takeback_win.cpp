#include "core_process/core_takeback_win.hpp"

#include <tlhelp32.h>

#include <map>

#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_job_win.hpp"
#include "core_process/core_location_win.hpp"
#include "core_process/core_path.hpp"
#include "core_process/core_record_win.hpp"
#include "core_process/core_hold_win.hpp"
#include "core_process/file_digest_win.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

// IsProcessInJob needs full query access under Wine.
constexpr DWORD FOUND_ACCESS = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION;
// TerminateProcess only starts the end; the wait is bounded so that no start-up hangs on it.
constexpr DWORD END_WAIT_MS = 10000;

struct Examined {
  FoundProcess facts;
  win::UniqueHandle process;
  std::optional<CoreIdentity> core;  // present when its image is the verified core
};

// The core file that `process` runs, if it is the verified core: where a launch would
// accept it (a location only administrators can change), held so that it cannot be
// swapped while it is read, and of the allowed digest.
std::optional<CoreIdentity> verified_core(HANDLE process) {
  const auto name = win::process_image_path(process);
  if (!name) return std::nullopt;
  const std::string path = win::to_utf8(*name);
  if (!core_path_allowed(path) || !on_fixed_drive(path)) return std::nullopt;
  const auto elements = inspect_core_path(path);
  if (!elements || !check_core_location(*elements)) return std::nullopt;
  CoreHold hold;
  if (hold.take(*elements) != HoldResult::Held || file_digest_hex(hold.file()) != ALLOWED_CORE_DIGEST)
    return std::nullopt;
  auto identity = launched_core_identity(process, hold.file());
  if (!identity) return std::nullopt;
  return *identity;
}

}  // namespace

bool never_resumed(std::uint32_t pid) {
  const win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool any = false;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    const win::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    const DWORD before = thread ? ::SuspendThread(thread.get()) : static_cast<DWORD>(-1);
    if (before == static_cast<DWORD>(-1)) return false;
    ::ResumeThread(thread.get());
    if (before == 0) return false;
    any = true;
  }
  return any;
}

namespace {

bool in_job(HANDLE process, HANDLE job) {
  BOOL in = FALSE;
  return ::IsProcessInJob(process, job, &in) && in;
}

// The running process `pid`; when `job` is given, only while it is in that job (its ID
// may have been reused since the job was listed). Whether it was ever let run is asked
// only of a member of the job or a verified core: no thread of another program is
// suspended, not even for an instant.
std::optional<Examined> examine(std::uint32_t pid, HANDLE job) {
  win::UniqueHandle process(::OpenProcess(FOUND_ACCESS, FALSE, pid));
  if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
  if (job != nullptr && !in_job(process.get(), job)) return std::nullopt;
  const auto created = win::process_creation_time(process.get());
  if (!created) return std::nullopt;
  Examined examined{{pid, *created, false, false}, std::move(process), std::nullopt};
  examined.core = verified_core(examined.process.get());
  examined.facts.verified = examined.core.has_value();
  examined.facts.suspended = (job != nullptr || examined.facts.verified) && never_resumed(pid);
  return examined;
}

void end_process(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, END_WAIT_MS);
}

using Examinations = std::map<std::uint32_t, Examined>;

// The facts of the job's members and of the recorded process, and their handles in `found`.
TakeBackFacts examine_all(const EarlierJob& earlier, const RecordRead& read, Examinations& found) {
  TakeBackFacts facts;
  facts.job = earlier.finding;
  facts.record = read.finding;
  facts.recorded_pid = read.record.core.pid;
  if (earlier.job)
    for (const std::uint32_t pid : job_process_ids(earlier.job.get()))
      if (auto examined = examine(pid, earlier.job.get())) {
        facts.in_job.push_back(examined->facts);
        found.emplace(pid, std::move(*examined));
      }
  if (read.finding != RecordFinding::Read) return facts;
  const CoreIdentity& recorded = read.record.core;
  auto at = found.find(recorded.pid);
  if (at == found.end())
    if (auto examined = examine(recorded.pid, nullptr)) at = found.emplace(recorded.pid, std::move(*examined)).first;
  // It still runs as recorded when its creation time is the recorded one; it is the
  // recorded core when it also runs the recorded file, and that file is the verified core.
  if (at != found.end() && at->second.facts.created == recorded.created) {
    facts.recorded = at->second.facts;
    facts.recorded->verified = at->second.core == recorded;
  }
  return facts;
}

}  // namespace

void take_back_cores(CoreSlot& slot, const std::wstring& job_name) {
  const EarlierJob earlier = open_earlier_core_job(job_name);
  const RecordRead read = read_core_record();
  Examinations found;
  const TakeBackPlan plan = plan_take_back(examine_all(earlier, read, found));
  for (const std::uint32_t pid : plan.end) end_process(found.at(pid).process.get());
  if (read.finding == RecordFinding::Read) slot.runs().continue_from(read.record.run);
  if (plan.adopt)
    slot.adopt(std::move(found.at(*plan.adopt).process), plan.owner_from_record ? read.record.owner : std::string(),
               plan.owner_from_record ? read.record.run : 0);
  if (!plan.keep_record) discard_core_record(read);
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    // A take-back is an action done for no caller: audit.log keeps it as well.
    const bool taken_back = plan.adopt && i + 1 == plan.lines.size();
    (taken_back ? append_audit_line : append_log_line)(plan.lines[i]);
  }
}

}  // namespace lumenwick
