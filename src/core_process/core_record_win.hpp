#pragma once
// The core record in the data directory. It names a process that a stop terminates,
// so it is written and read only through handles checked to be the service's own
// file there (data_dir_win.hpp), and only a record owned by the service is believed.
#include <windows.h>

#include <optional>
#include <string>

#include "core_process/core_record.hpp"
#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

// A launched core: its process and the verified image file it runs.
std::optional<CoreIdentity> launched_core_identity(HANDLE process, HANDLE image);

// Writes the record in place of any earlier one: a fresh file, renamed over it. A
// failure says what failed, for the log.
Result<void> write_core_record(const RecordedCore& record);
// Deletes the record, if there is one.
void remove_core_record();

struct CoreRecordOutcome {
  win::UniqueHandle process;  // the recorded core, still running as recorded; empty otherwise
  std::string owner;          // who started it, as recorded
  std::string line;           // for helper.log; empty when there was no record
};

// At start-up: the recorded core if it still runs with the recorded creation time and
// image; a record that matches no running process is deleted.
CoreRecordOutcome read_core_record();

}  // namespace lumenwick
