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

// Runs on the calling thread (one of its own per core). Ends at the end of the stream,
// or at most about a second after the core (`process`, which the reader owns) has ended.
void read_stderr(win::UniqueHandle pipe, win::UniqueHandle process, const CoreLineSink& sink);

}  // namespace lumenwick
