#pragma once
// The reader of a core's standard error: lines to a sink, until the stream ends or,
// soon after the core has ended, even while a child of the core keeps it open.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win/handle.hpp"

namespace lumenwick {

// The lines of one read, in one call.
using CoreLineSink = std::function<void(std::vector<std::string> lines)>;

// What a core's end is told to, on the thread that watched for it.
using CoreEndNote = std::function<void(HANDLE process)>;

// Runs on the calling thread (one of its own per core), and watches the core
// (`process`, which the reader owns; SYNCHRONIZE and the right to query it) on
// one more, "core-watch", which runs `noted` once the core has ended. Ends at the
// end of the stream, or at most about a second after the core has ended. Should
// the watch not start, `noted` is never run; without it, or without the means to
// cancel a read, the reading ends with the stream.
void read_stderr(win::UniqueHandle pipe, win::UniqueHandle process, const CoreLineSink& sink, CoreEndNote noted);

// Only the watch, for a core whose output is not read. False when its thread
// could not be started: `noted` is never run.
bool watch_core(win::UniqueHandle process, CoreEndNote noted);

}  // namespace lumenwick
