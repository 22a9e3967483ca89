#pragma once
// A core's creation: suspended, in the core's job, inheriting only its standard
// handles, and checked to run the very file that was hashed.
#include <windows.h>

#include <string>

#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

struct CreatedCore {
  win::UniqueHandle process;
  win::UniqueHandle thread;
  win::UniqueHandle stderr_read;  // the only read end of the core's standard error
};

// Creates `path` with `arg` suspended in `job`, with standard error on a pipe, and
// checks that its image is the file behind `verified_image`; a core that fails the
// check is terminated. Not yet let run.
Result<CreatedCore> create_core(const std::string& path, const std::string& arg, HANDLE verified_image, HANDLE job);
// Lets the created core run; one that cannot be resumed is terminated.
Result<void> resume_core(HANDLE process, HANDLE thread);
// Terminates (exit code 1) and waits without a time limit.
void end_process(HANDLE process);

}  // namespace lumenwick
