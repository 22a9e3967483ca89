#pragma once
// The verified file handle that CoreSlot::launch wants, made as a start makes it
// (the path inspected, its folders and file held), in one try.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core_process/core_hold_win.hpp"
#include "core_process/file_digest_win.hpp"

namespace lumenwick::testing {

struct HeldCore {
  std::optional<std::vector<PathElement>> path;
  CoreHold hold;
  HoldResult result = HoldResult::Failed;

  HANDLE get() const { return result == HoldResult::Held ? hold.file() : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
};

HeldCore open_for_verification(const std::string& path);

}  // namespace lumenwick::testing
