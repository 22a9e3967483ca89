/*
 * Opens an inspected path a second time, from the first folder below the root down to the file,
 * and keeps the handles. Each open goes through the parent's handle, and its result must have the
 * index that the inspection saw. The handles kept so far carry the progress between calls, so a
 * Busy take is repeated with the same path.
 */
#include "core_process/core_hold_win.hpp"

#include <variant>

#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

// Listing access makes the share mode count; without delete sharing no entry on the
// way can be renamed or removed.
constexpr DWORD FOLDER_HOLD_ACCESS = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr DWORD FILE_READ_ACCESS = FILE_GENERIC_READ;
constexpr ULONG DIRECTORY_ONLY = 0x1;      // FILE_DIRECTORY_FILE
constexpr ULONG NON_DIRECTORY_ONLY = 0x40;  // FILE_NON_DIRECTORY_FILE
constexpr ULONG SEQUENTIAL_ONLY = 0x4;      // FILE_SEQUENTIAL_ONLY

// Held by another program, or under an oplock break (open_entry_without_waiting).
bool is_busy(const OsError& error) { return error.code == ERROR_SHARING_VIOLATION; }

}  // namespace

HoldResult CoreHold::take(const std::vector<PathElement>& path) {
  // path[0] is never held again, so held_[k] belongs to path[k + 1]: with two handles held, a
  // retry starts at i = 3.
  for (std::size_t i = held_.size() + 1; i < path.size(); ++i) {
    const bool is_file = i + 1 == path.size();
    const HANDLE parent = i == 1 ? path[0].handle.get() : held_.back().get();
    auto opened = is_file ? win::open_entry_without_waiting(parent, path[i].name, FILE_READ_ACCESS, FILE_SHARE_READ,
                                                            NON_DIRECTORY_ONLY | SEQUENTIAL_ONLY)
                          : win::open_entry_without_waiting(parent, path[i].name, FOLDER_HOLD_ACCESS,
                                                            FILE_SHARE_READ | FILE_SHARE_WRITE, DIRECTORY_ONLY);
    if (!opened) {
      busy_at_ = i;
      const OsError* failure = opened.failure().os_error();
      return failure != nullptr && is_busy(*failure) ? HoldResult::Busy : HoldResult::Failed;
    }
    auto& handle = opened.value();
    const auto held = inspected_index(handle.get());
    const auto inspected = inspected_index(path[i].handle.get());
    if (!held || !inspected || *held != *inspected) return HoldResult::Failed;  // replaced meanwhile
    held_.push_back(std::move(handle));
  }
  // An empty path or a root alone skips the loop and must not count as held; four elements need
  // three handles.
  return path.size() > 1 && held_.size() + 1 == path.size() ? HoldResult::Held : HoldResult::Failed;
}

// Until take returns Held, the last handle may be a folder's.
HANDLE CoreHold::file() const { return held_.empty() ? nullptr : held_.back().get(); }

// Meaningful right after a Busy take, as busy_at_ is not reset. With four elements, 1 and 2 give a
// folder and 3, the file, gives null. The pointer refers into `path`.
const std::wstring* CoreHold::busy_folder(const std::vector<PathElement>& path) const {
  return busy_at_ > 0 && busy_at_ + 1 < path.size() ? &path[busy_at_].path : nullptr;
}

}  // namespace lumenwick
