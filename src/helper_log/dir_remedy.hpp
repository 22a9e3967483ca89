#pragma once
// What the log writer does with a data directory it does not trust and cannot move
// aside (another program holds it open without delete sharing).
#include <optional>
#include <string_view>

#include "platform/file_trust.hpp"

namespace lumenwick {

enum class DirRemedy {
  TakeOver,  // a real folder at its own path: the service takes ownership and sets its rights
  Fallback,  // anything else (a file, a link, unreadable): the log goes to the SYSTEM-only folder
};

// `facts`: what its handle says, absent when it could not be opened or read.
// `expected_path`: its parent's final path and its own name.
DirRemedy unmovable_dir_remedy(const std::optional<HandleFacts>& facts, std::wstring_view expected_path);

}  // namespace lumenwick
