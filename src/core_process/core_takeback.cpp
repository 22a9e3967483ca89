#include "core_process/core_takeback.hpp"

#include "core_process/core_record.hpp"

namespace lumenwick {
namespace {

struct Candidate {
  FoundProcess process;
  bool in_job = false;
  bool recorded = false;
};

std::string pid_text(std::uint32_t pid) { return "(PID " + std::to_string(pid) + ")"; }

std::string why_unrecorded(RecordFinding record) {
  switch (record) {
    case RecordFinding::Missing:
      return "there was no core record";
    case RecordFinding::Read:
      return "the core record named another process";
    default:
      return "its record could not be used";
  }
}

bool in_own_job(const TakeBackFacts& facts, std::uint32_t pid) {
  if (facts.job != JobFinding::Own) return false;
  for (const FoundProcess& member : facts.in_job)
    if (member.pid == pid) return true;
  return false;
}

// What became of the record; a recorded member of the job is told of with the job's members.
std::optional<std::string> record_line(const TakeBackFacts& facts) {
  switch (facts.record) {
    case RecordFinding::Missing:
      return std::nullopt;
    case RecordFinding::Unreadable:
      return core_record_distrusted_line("it is not a core record");
    case RecordFinding::Foreign:
      return core_record_distrusted_line("it is not the service's own file");
    case RecordFinding::Read:
      break;
  }
  if (!facts.recorded) return core_record_discarded_line(facts.recorded_pid);
  if (!facts.recorded->verified && !in_own_job(facts, facts.recorded_pid))
    return "[helper] the recorded process " + pid_text(facts.recorded_pid) +
           " is not the verified core; it was left alone and its record discarded";
  return std::nullopt;
}

// The job's members and the recorded process, each once; the record's facts were
// taken with its creation time and image file, so they stand for a member of the same PID.
std::vector<Candidate> candidates(const TakeBackFacts& facts) {
  std::vector<Candidate> all;
  if (facts.job == JobFinding::Own)
    for (const FoundProcess& member : facts.in_job) all.push_back({member, true, false});
  if (!facts.recorded) return all;
  for (Candidate& candidate : all)
    if (candidate.process.pid == facts.recorded->pid) {
      candidate.process = *facts.recorded;
      candidate.recorded = true;
      return all;
    }
  all.push_back({*facts.recorded, false, true});
  return all;
}

bool preferred(const Candidate& a, const Candidate* b) {
  if (b == nullptr) return true;
  if (a.recorded != b->recorded) return a.recorded;
  return a.process.created > b->process.created;
}

}  // namespace

TakeBackPlan plan_take_back(const TakeBackFacts& facts) {
  TakeBackPlan plan;
  if (auto line = record_line(facts)) plan.lines.push_back(std::move(*line));
  if (facts.job == JobFinding::Foreign)
    plan.lines.push_back("[helper] the core's job was not used: it is not the service's own");

  const std::vector<Candidate> all = candidates(facts);
  const Candidate* chosen = nullptr;
  for (const Candidate& candidate : all) {
    const FoundProcess& process = candidate.process;
    // Only the service puts processes in its job (a core's own children break away),
    // so a suspended member is a core whose launch never finished, and any other
    // member that is not the verified core is a core all the same: another version's,
    // or one whose file has changed since.
    if (process.suspended && (candidate.in_job || process.verified)) {
      plan.end.push_back(process.pid);
      plan.lines.push_back("[helper] a core that an earlier run left suspended " + pid_text(process.pid) +
                           " was ended; it had never run");
      continue;
    }
    if (!process.verified) {
      if (candidate.in_job) {
        plan.end.push_back(process.pid);
        plan.lines.push_back("[helper] a process in the core's job " + pid_text(process.pid) +
                             " is not the verified core (another version's core, or its file has changed); it was ended");
      }
      continue;
    }
    if (preferred(candidate, chosen)) chosen = &candidate;
  }
  for (const Candidate& candidate : all) {
    const FoundProcess& process = candidate.process;
    if (&candidate == chosen || !process.verified || process.suspended) continue;
    plan.end.push_back(process.pid);
    plan.lines.push_back("[helper] another core that an earlier run left running " + pid_text(process.pid) +
                         " was ended: one core at most may run");
  }
  if (chosen == nullptr) return plan;
  const std::uint32_t pid = chosen->process.pid;
  plan.adopt = pid;
  plan.owner_from_record = plan.keep_record = chosen->recorded;
  plan.lines.push_back(chosen->recorded ? core_taken_back_line(pid)
                                        : core_taken_back_line(pid) + "; it was found in the core's job, but " +
                                              why_unrecorded(facts.record) +
                                              ", so who started it is unknown and only an administrator may "
                                              "stop or replace it");
  return plan;
}

}  // namespace lumenwick
