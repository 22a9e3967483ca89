#pragma once
// The core record in the data directory. It names a process that a stop terminates,
// so it is written and read only through handles checked to be the service's own
// file there (data_dir_win.hpp), and only a record owned by the service is believed.
#include <windows.h>

#include <optional>
#include <string>

#include "core_process/core_record.hpp"
#include "core_process/core_takeback.hpp"
#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

// A launched core: its process and the verified image file it runs.
Result<CoreIdentity> launched_core_identity(HANDLE process, HANDLE image);

// Writes the record in place of any earlier one: a fresh file, renamed over it. A
// failure says what failed, for the log.
Result<void> write_core_record(const RecordedCore& record);
// Deletes the record, if there is one.
void remove_core_record();

// The record an earlier run left, read at start-up; what to do with it is decided
// with the core's job (core_takeback.hpp).
struct RecordRead {
  RecordFinding finding = RecordFinding::Missing;
  RecordedCore record;     // when Read
  win::UniqueHandle file;  // the record itself, to discard it through; empty when Missing
};
RecordRead read_core_record();
// Deletes the record that was read.
void discard_core_record(const RecordRead& read);

}  // namespace lumenwick
