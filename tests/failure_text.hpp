#pragma once
// How the tests compare an outcome with the text it is logged or answered with.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace lumenwick {

// The failure's message; absent when it was done.
template <typename T>
std::optional<std::string> failure_text(const Result<T>& result) {
  if (result) return std::nullopt;
  return message(result.failure());
}

// The OS error code a result failed with; absent when it was done or failed for a
// reason of the helper's own.
template <typename T>
std::optional<std::uint32_t> error_code(const Result<T>& result) {
  if (result) return std::nullopt;
  const OsError* error = result.failure().os_error();
  if (error == nullptr) return std::nullopt;
  return error->code;
}

}  // namespace lumenwick
