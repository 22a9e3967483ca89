// What the next instance of the service does with what an earlier one left: the core's
// job and core.record, each present, missing, unreadable or foreign, and the processes
// they name. Pure decisions on in-memory facts: under Wine every process has one owner
// and a job's owner is invented, so a foreign job or process cannot be made there.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_process/core_record.hpp"
#include "core_process/core_takeback.hpp"

namespace lumenwick {
namespace {

// Feeds hand-made findings about the job and the record to plan_take_back and compares the whole
// plan it returns: the process to adopt, the ones to end, whether the record vouches for the owner
// and is kept, and the lines to log. The small builders make processes and facts, the string
// helpers spell out the expected log lines, and each table row joins one set of facts to one plan.
// A single loop then runs the rows, which share no state, so their order does not matter.
FoundProcess core(std::uint32_t pid, std::uint64_t created = 100) { return {pid, created, true, false}; }
FoundProcess stranger(std::uint32_t pid) { return {pid, 100, false, false}; }
// Works on a copy and changes only the one flag, so it can wrap a core or a stranger: the table
// needs both, because a suspended job member is ended whether or not it passed the image check.
FoundProcess suspended(FoundProcess process) {
  process.suspended = true;
  return process;
}

// The defaults stand for a missing record. Read with a PID but no process means the recorded
// process has gone, as with PID 99. Nothing is carried over from in_job, so a recorded core that
// is also in the job must be given twice, with the same PID and creation value.
TakeBackFacts facts(JobFinding job, std::vector<FoundProcess> in_job, RecordFinding record = RecordFinding::Missing,
                    std::uint32_t recorded_pid = 0, std::optional<FoundProcess> recorded = std::nullopt) {
  return {job, std::move(in_job), record, recorded_pid, recorded};
}

// Expected when a core is adopted on the job's word alone, so it goes with owner_from_record being
// false. The text begins with the line a recorded core gets and adds why the record did not help.
std::string from_job(std::uint32_t pid, const std::string& why) {
  return core_taken_back_line(pid) + "; it was found in the core's job, but " + why +
         ", so who started it is unknown and only an administrator may stop or replace it";
}
// Suspension outweighs the image check: a suspended stranger in the job gets this line, not the
// one for an unverified member.
std::string ended_suspended(std::uint32_t pid) {
  return "[helper] a core that an earlier run left suspended (PID " + std::to_string(pid) + ") was ended; it had never run";
}
// For a verified, running core that lost to the adopted one. With 10 created at 100 and 11 at 200,
// 10 is ended when there is no record, but 11 is when the record names 10.
std::string ended_second(std::uint32_t pid) {
  return "[helper] another core that an earlier run left running (PID " + std::to_string(pid) +
         ") was ended: one core at most may run";
}
// Being named by the record alone is no ground for ending a process, so this line comes with an
// empty end list. If the same process is also in the job, ended_unverified replaces it, as with
// PID 12.
std::string recorded_stranger(std::uint32_t pid) {
  return "[helper] the recorded process (PID " + std::to_string(pid) +
         ") is not the verified core; it was left alone and its record discarded";
}
std::string ended_unverified(std::uint32_t pid) {
  return "[helper] a process in the core's job (PID " + std::to_string(pid) +
         ") is not the verified core (another version's core, or its file has changed); it was ended";
}
// An unreadable and a foreign record differ only in this first line; the adoption and its stated
// reason are the same for both.
const std::string NOT_A_RECORD = core_record_distrusted_line("it is not a core record");
const std::string NOT_OWN_RECORD = core_record_distrusted_line("it is not the service's own file");
// Members of a foreign job are neither adopted nor ended: core 10 in such a job appears nowhere in
// the plan, while the recorded core 11 is taken back.
const std::string FOREIGN_JOB = "[helper] the core's job was not used: it is not the service's own";

struct Case {
  const char* what;
  TakeBackFacts facts;
  std::optional<std::uint32_t> adopt;
  // Also the expected value of keep_record, which has no column of its own.
  bool owner_from_record;
  std::vector<std::uint32_t> end;
  // Compared in order: what became of the record, the job or the ended processes comes first, and
  // the adoption line, if there is one, last.
  std::vector<std::string> lines;
};

TEST(TakeBack, WeighsTheJobAndTheRecord) {
  using J = JobFinding;
  using R = RecordFinding;
  // A verified, running process named by the record wins, even when older or outside the job: 11,
  // created at 100, beats the job's 10, created at 200. Otherwise the newest verified, running
  // member is taken; a suspended one is no candidate, so 11 from 200 stays although the suspended
  // 10 is from 300.
  const std::vector<Case> cases = {
      {"nothing left", facts(J::Missing, {}), std::nullopt, false, {}, {}},
      {"an empty job, no record", facts(J::Own, {}), std::nullopt, false, {}, {}},
      {"job and record agree", facts(J::Own, {core(10)}, R::Read, 10, core(10)), 10, true, {}, {core_taken_back_line(10)}},
      {"the record is missing: the job gives the core back", facts(J::Own, {core(10)}), 10, false, {},
       {from_job(10, "there was no core record")}},
      {"the record is unreadable", facts(J::Own, {core(10)}, R::Unreadable), 10, false, {},
       {NOT_A_RECORD, from_job(10, "its record could not be used")}},
      {"the record is not the service's own", facts(J::Own, {core(10)}, R::Foreign), 10, false, {},
       {NOT_OWN_RECORD, from_job(10, "its record could not be used")}},
      {"the record names a process that has gone", facts(J::Own, {core(10)}, R::Read, 99), 10, false, {},
       {core_record_discarded_line(99), from_job(10, "the core record named another process")}},
      {"the record names another program, no job", facts(J::Missing, {}, R::Read, 77, stranger(77)), std::nullopt,
       false, {}, {recorded_stranger(77)}},
      {"the record names another program beside the job's core", facts(J::Own, {core(10)}, R::Read, 77, stranger(77)),
       10, false, {}, {recorded_stranger(77), from_job(10, "the core record named another process")}},
      {"no job, the record names a running core (an earlier version)", facts(J::Missing, {}, R::Read, 10, core(10)), 10,
       true, {}, {core_taken_back_line(10)}},
      {"no job, the record's core has gone", facts(J::Missing, {}, R::Read, 10), std::nullopt, false, {},
       {core_record_discarded_line(10)}},
      {"a suspended core in the job, recorded", facts(J::Own, {suspended(core(10))}, R::Read, 10, suspended(core(10))),
       std::nullopt, false, {10}, {ended_suspended(10)}},
      {"a suspended member that never passed the image check", facts(J::Own, {suspended(stranger(10))}), std::nullopt,
       false, {10}, {ended_suspended(10)}},
      {"a suspended stranger named by the record only is not touched",
       facts(J::Missing, {}, R::Read, 77, suspended(stranger(77))), std::nullopt, false, {}, {recorded_stranger(77)}},
      {"two cores, no record: the newest stays", facts(J::Own, {core(10, 100), core(11, 200)}), 11, false, {10},
       {ended_second(10), from_job(11, "there was no core record")}},
      {"two cores, the record names the older: it stays", facts(J::Own, {core(10, 100), core(11, 200)}, R::Read, 10, core(10, 100)),
       10, true, {11}, {ended_second(11), core_taken_back_line(10)}},
      {"a suspended core beside a running one", facts(J::Own, {suspended(core(10, 300)), core(11, 200)}), 11, false, {10},
       {ended_suspended(10), from_job(11, "there was no core record")}},
      // Only the service puts processes in its job, and a core's children break away.
      {"a member that is not the verified core is a core of another version: ended",
       facts(J::Own, {stranger(12), core(10)}), 10, false, {12}, {ended_unverified(12), from_job(10, "there was no core record")}},
      {"the recorded member is not the verified core", facts(J::Own, {stranger(12)}, R::Read, 12, stranger(12)),
       std::nullopt, false, {12}, {ended_unverified(12)}},
      {"a foreign job is not used; the record still is", facts(J::Foreign, {core(10)}, R::Read, 11, core(11)), 11, true,
       {}, {FOREIGN_JOB, core_taken_back_line(11)}},
      {"a recorded core outside the job beside one inside", facts(J::Own, {core(10, 200)}, R::Read, 11, core(11, 100)),
       11, true, {10}, {ended_second(10), core_taken_back_line(11)}},
  };
  for (const Case& c : cases) {
    // The rows share the same checks, so without this a failure would not tell which row it came
    // from.
    SCOPED_TRACE(c.what);
    const TakeBackPlan plan = plan_take_back(c.facts);
    EXPECT_EQ(plan.adopt, c.adopt);
    EXPECT_EQ(plan.owner_from_record, c.owner_from_record);
    EXPECT_EQ(plan.keep_record, c.owner_from_record) << "the record stays exactly when it describes the adopted core";
    EXPECT_EQ(plan.end, c.end);
    EXPECT_EQ(plan.lines, c.lines);
  }
}

}  // namespace
}  // namespace lumenwick
