/*
 * Creates or reopens the job object that cores run in, and lists its processes. Both ways of
 * getting the job apply the same ownership test, because a named object may have been made by
 * someone else first. Creation refuses a foreign job with a message, while the start-up lookup
 * reports it as a finding and hands out no handle.
 */
#include "core_process/core_job_win.hpp"

#include <sddl.h>

#include "platform/file_trust.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

// Owned by Administrators (which SYSTEM may name as owner) rather than by whatever the
// token's default owner is; protected: nothing is inherited from the namespace's defaults.
constexpr wchar_t JOB_SECURITY[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD MAX_LISTED_PROCESSES = 64;

std::string job_owner(HANDLE job) { return win::owner_sid(job, SE_KERNEL_OBJECT).value_or(""); }
bool job_is_own(HANDLE job) { return owner_is_trusted(job_owner(job), win::process_user_sid()); }

Result<void> set_core_limits(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Setting the limits replaces the flags a reopened job had, so kill-on-close is off even if it
  // was on before.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return win::last_os_error("cannot set the core's job limits");
  return {};
}

}  // namespace

Result<win::UniqueHandle> open_core_job(const std::wstring& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(JOB_SECURITY, SDDL_REVISION_1, &descriptor, nullptr))
    return win::last_os_error("cannot describe the core's job security");
  const win::UniqueLocal release(descriptor);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  // If the name already exists, this opens that job and ignores the security passed in, which is
  // why the owner is checked next, before any limit is set.
  win::UniqueHandle job(::CreateJobObjectW(&security, name.empty() ? nullptr : name.c_str()));
  if (!job) return win::last_os_error("cannot create the core's job");
  if (!job_is_own(job.get()))
    return Failure("the core's job is not the service's own: its owner is " +
                   (job_owner(job.get()).empty() ? std::string("unknown") : job_owner(job.get())));
  if (auto limited = set_core_limits(job.get()); !limited) return std::move(limited).failure();
  return job;
}

EarlierJob open_earlier_core_job(const std::wstring& name) {
  EarlierJob earlier;
  // Query serves the listing and terminate the ending of its processes; READ_CONTROL is needed to
  // read the owner.
  win::UniqueHandle job(::OpenJobObjectW(JOB_OBJECT_QUERY | JOB_OBJECT_TERMINATE | READ_CONTROL, FALSE, name.c_str()));
  if (!job) {
    // One of that name that the service may not open is not its own.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) earlier.finding = JobFinding::Foreign;
    return earlier;
  }
  earlier.finding = job_is_own(job.get()) ? JobFinding::Own : JobFinding::Foreign;
  // A foreign job's handle is closed on return, so a caller cannot terminate it by mistake.
  if (earlier.finding == JobFinding::Own) earlier.job = std::move(job);
  return earlier;
}

std::vector<std::uint32_t> job_process_ids(HANDLE job) {
  // ULONG_PTR elements give the list its alignment. On 64-bit Windows the structure takes 16
  // bytes, so this is 2 + 64 = 66 elements, or 528 bytes.
  std::vector<ULONG_PTR> storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) / sizeof(ULONG_PTR) + MAX_LISTED_PROCESSES);
  auto* const list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  std::vector<std::uint32_t> ids;
  // More than fit is an error with the first ones listed all the same.
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR)), nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA)
    return ids;
  // The count is of the ids written to the buffer, not of all processes assigned to the job, so it
  // stays valid after ERROR_MORE_DATA.
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList && i < MAX_LISTED_PROCESSES; ++i)
    ids.push_back(static_cast<std::uint32_t>(list->ProcessIdList[i]));
  return ids;
}

}  // namespace lumenwick
