#pragma once
// What the service writes down about the core it launched, so that the next instance
// of the service (after a stop, a crash or an upgrade: the core outlives them) can take
// that core back instead of launching a second one beside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick {

inline constexpr std::string_view CORE_RECORD_NAME = "core.record";

// A process and the file it runs, as the system names them: a process ID alone may
// have been reused by another process, a creation time and image alone by another core.
struct CoreIdentity {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // creation time, 100 ns units since 1601
  std::uint32_t volume = 0;   // the image file's volume serial number
  std::uint64_t file = 0;     // the image file's index on that volume
  bool operator==(const CoreIdentity&) const = default;
};

struct RecordedCore {
  CoreIdentity core;
  std::string owner;  // the user SID of whoever started it; empty when unknown
  std::uint64_t run = 0;  // its run; 0 in a record of a version that did not count runs
  bool operator==(const RecordedCore&) const = default;
};

// One line: "lumenwick-core 1 {pid} {created} {volume} {file} {owner or -} {run}\n";
// a line without the run (as versions before runs wrote it) is read as run 0.
std::string core_record_text(const RecordedCore& record);
// What such a text records; nothing for anything else.
std::optional<RecordedCore> parse_core_record(std::string_view text);

// The helper.log lines of the take-back at start-up.
std::string core_taken_back_line(std::uint32_t pid);
std::string core_record_discarded_line(std::uint32_t pid);
std::string core_record_distrusted_line(std::string_view why);
// A launched core that could not be written down; its job still gives it back.
std::string core_not_recorded_line(std::string_view why);

}  // namespace lumenwick
