#pragma once
// Where a process comes from, as the system tells it: its creation time, its
// image file and its parents, for telling whether a caller came through the core.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "caller/caller_facts.hpp"
#include "caller/through_core.hpp"

namespace lumenwick {

// `process` needs PROCESS_QUERY_LIMITED_INFORMATION, as for everything here.
// Fills `facts`' creation time, image file and ancestors (as far as they still
// run, at most a few dozen).
void read_lineage(HANDLE process, CallerFacts& facts);

// The running core as the through-core rule compares it: its process, and the
// file `image` it was launched from (null: its image path is opened, for a core
// taken back from an earlier instance of the service).
std::optional<RunningCore> running_core_of(HANDLE process, HANDLE image);

}  // namespace lumenwick
