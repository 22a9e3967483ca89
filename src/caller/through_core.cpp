#include "caller/through_core.hpp"

namespace lumenwick {

Result<void> check_not_through_core(const CallerFacts& facts, const RunningCore& core) {
  const std::string owner = "the connection's owner (PID " + std::to_string(facts.pid) + ")";
  if (ProcessStamp{facts.pid, facts.created} == core.process) return Failure(owner + " is the core");
  if (facts.image_file && *facts.image_file == core.image) return Failure(owner + " runs the core's file");
  std::uint64_t child_created = facts.created;
  for (const ProcessStamp& parent : facts.ancestors) {
    // A parent made after its child holds a reused PID: the real parent has gone,
    // and the chain ends there.
    if (parent.created >= child_created) break;
    if (parent == core.process) return Failure(owner + " was started by the core");
    child_created = parent.created;
  }
  return {};
}

Caller judged_caller(const Caller& caller, const std::optional<RunningCore>& core) {
  if (!caller.facts() || !core) return caller;
  const auto own = check_not_through_core(*caller.facts(), *core);
  if (own) return caller;
  return Caller::unknown(UnidentifiedKind::through_core, "the connection comes through the core: " +
                                                             message(own.failure()) +
                                                             ", so it carries the core's identity, not the requester's");
}

}  // namespace lumenwick
