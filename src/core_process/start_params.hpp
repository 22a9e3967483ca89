#pragma once
// The start request's body: {"path": ..., "arg": ...} or ["path", "arg"].
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumenwick {

struct StartParams {
  std::string path;
  std::string arg;
};

// The record, or the reader's message followed by " at line L column C" of the fault.
Result<StartParams> read_start_params(std::string_view body);

}  // namespace lumenwick
