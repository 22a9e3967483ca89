/*
 * Hashes a file by opening it with full sharing and passing the handle on, and makes a test's hold
 * on a core by inspecting the path before taking it.
 */
#include "file_digest_by_path.hpp"

#include "core_process/file_digest_win.hpp"
#include "held_core_win.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {

std::string file_digest_hex(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  const win::UniqueHandle file(::CreateFileW(win::to_wide(path).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  return file ? file_digest_hex(file.get()) : std::string();
}

}  // namespace lumenwick

namespace lumenwick::testing {

HeldCore open_for_verification(const std::string& path) {
  HeldCore held;
  held.path = inspect_core_path(path);
  // A failed inspection leaves the result at Failed; after Busy, the caller can call take again
  // with the same path.
  if (held.path) held.result = held.hold.take(*held.path);
  return held;
}

}  // namespace lumenwick::testing
