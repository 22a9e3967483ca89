#pragma once
// The kernel's record of the cores: a job object of the service's own that every core
// is created in. It has no kill-on-close, so it lives on, and its core with it, after
// the service has stopped or crashed; the next instance opens it by name and finds
// every core an earlier run launched, even one that was never written down.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_process/core_takeback.hpp"
#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr wchar_t CORE_JOB_NAME[] = L"Global\\LumenwickHelperCore";

// The job to create cores in, made with a DACL for SYSTEM and Administrators only, or
// the one an earlier run made; one whose owner is not the service's own is refused.
// Its limits are set each time: no kill-on-close, and a core's own children are not
// in it. An empty name makes an unnamed job.
Result<win::UniqueHandle> open_core_job(const std::wstring& name);

struct EarlierJob {
  JobFinding finding = JobFinding::Missing;
  win::UniqueHandle job;  // when Own
};
// At start-up: the job that an earlier run left, if any; it can be listed and terminated.
EarlierJob open_earlier_core_job(const std::wstring& name);

// The processes in the job now (a bounded number).
std::vector<std::uint32_t> job_process_ids(HANDLE job);

}  // namespace lumenwick
