#pragma once
// How the tests compare an outcome with the text it is logged or answered with.
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace lumenwick {

// The failure's message; absent when it was done.
inline std::optional<std::string> failure_text(const Result<void>& result) {
  if (result) return std::nullopt;
  return message(result.failure());
}

}  // namespace lumenwick
