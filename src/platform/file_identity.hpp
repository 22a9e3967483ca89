#pragma once
// A file as its volume names it, whatever path or link leads to it.
#include <cstdint>

namespace lumenwick {

struct FileIdentity {
  std::uint32_t volume = 0;  // volume serial number
  std::uint64_t index = 0;   // file index on that volume
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace lumenwick
