#include "caller/through_core.hpp"

namespace lumenwick {

std::optional<std::string> through_core(const CallerFacts& facts, const RunningCore& core) {
  const std::string owner = "the connection's owner (PID " + std::to_string(facts.pid) + ")";
  if (ProcessStamp{facts.pid, facts.created} == core.process) return owner + " is the core";
  if (facts.image_file && *facts.image_file == core.image) return owner + " runs the core's file";
  std::uint64_t child_created = facts.created;
  for (const ProcessStamp& parent : facts.ancestors) {
    // A parent made after its child holds a reused PID: the real parent has gone,
    // and the chain ends there.
    if (parent.created >= child_created) break;
    if (parent == core.process) return owner + " was started by the core";
    child_created = parent.created;
  }
  return std::nullopt;
}

Caller judged_caller(const Caller& caller, const std::optional<RunningCore>& core) {
  if (!caller.facts() || !core) return caller;
  auto why = through_core(*caller.facts(), *core);
  if (!why) return caller;
  return Caller::unknown(UnidentifiedKind::through_core, "the connection comes through the core: " + *why +
                                                             ", so it carries the core's identity, not the requester's");
}

}  // namespace lumenwick
