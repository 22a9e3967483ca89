#pragma once
// The take-back at start-up with the real system: the core's job and the record are
// read, every process they name is looked at, and the plan (core_takeback.hpp) is
// carried out on `slot`.
#include <cstdint>
#include <string>

#include "core_process/core_slot_win.hpp"

namespace lumenwick {

void take_back_cores(CoreSlot& slot, const std::wstring& job_name);

// Whether every thread of process `pid` is suspended: a core whose launcher died
// before letting it run. Each thread is suspended once more to learn its count,
// and let go at once.
bool never_resumed(std::uint32_t pid);

}  // namespace lumenwick
