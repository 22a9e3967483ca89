#pragma once
// What the next instance of the service does with the cores an earlier one left: the
// kernel's record (the core's job, which lists every core launched into it) and the
// service's own (core.record, which alone knows who started the core) are weighed
// together, so that one core at most runs on, and nothing that is not the verified
// core is adopted or ended.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumenwick {

enum class JobFinding { Missing, Foreign, Own };
enum class RecordFinding { Missing, Unreadable, Foreign, Read };

// A running process, found in the core's job or named by the record.
struct FoundProcess {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // creation time, for the newest when several are cores
  bool verified = false;      // its image is the verified core: a location only administrators change, the allowed digest
  bool suspended = false;     // never resumed: its launcher did not finish
};

struct TakeBackFacts {
  JobFinding job = JobFinding::Missing;
  std::vector<FoundProcess> in_job;
  RecordFinding record = RecordFinding::Missing;
  std::uint32_t recorded_pid = 0;         // when Read
  std::optional<FoundProcess> recorded;   // when Read and it still runs as recorded (creation time, image file)
};

struct TakeBackPlan {
  std::optional<std::uint32_t> adopt;
  bool owner_from_record = false;  // the adopted core is the recorded one, so the record's owner is its owner
  std::vector<std::uint32_t> end;
  bool keep_record = false;
  std::vector<std::string> lines;  // for helper.log, in order; with `adopt`, the last one says so
};

TakeBackPlan plan_take_back(const TakeBackFacts& facts);

}  // namespace lumenwick
