#pragma once
// The second round of opening the core's path: once inspected (file_digest_win.hpp),
// it is held so that it cannot change while its file is read and launched.
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core_process/file_digest_win.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

enum class HoldResult { Held, Busy, Failed };

// Holds the folders of an inspected path (no link in it) so that none can be renamed
// or removed, sharing read and write, then opens the file's data for reading while
// denying others write and delete access: from then on the path keeps leading to the
// file that is hashed and launched. Each element is the one inspected (the same file
// ID), and no open waits: one that another program's share mode or oplock stops
// leaves the hold Busy, and the next `take` goes on from that element.
class CoreHold {
 public:
  HoldResult take(const std::vector<PathElement>& path);
  // The file, once Held.
  HANDLE file() const;
  // The folder that stopped the last `take`, or null when it was the file.
  const std::wstring* busy_folder(const std::vector<PathElement>& path) const;

 private:
  std::vector<win::UniqueHandle> held_;  // from the first folder on; the file last
  std::size_t busy_at_ = 0;
};

}  // namespace lumenwick
