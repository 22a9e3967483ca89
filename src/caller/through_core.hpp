#pragma once
// Whether a connection comes through the core. The core is a local proxy and runs
// as SYSTEM: whatever it relays, or a program it started, or another copy of it,
// carries the identity of the core's token, not of whoever sent the request.
#include <optional>
#include <string>

#include "caller/caller_facts.hpp"
#include "platform/result.hpp"

namespace lumenwick {

// The core the service runs: its process and the verified file it runs from.
struct RunningCore {
  ProcessStamp process;
  FileIdentity image;
};

// Done when the caller's process is none of the core's; else how it stands to the
// core: it is the core, a process the core started (its parent chain reaches the
// core, each parent older than its child, so no reused PID links them), or a
// process of the core's file.
Result<void> check_not_through_core(const CallerFacts& facts, const RunningCore& core);

// The caller as start, stop and logs must take it: unidentified, saying why,
// when its connection comes through the core (or no core runs: `core` absent,
// and the caller is kept as it is).
Caller judged_caller(const Caller& caller, const std::optional<RunningCore>& core);

}  // namespace lumenwick
