#include "helper_log/dir_remedy.hpp"

namespace lumenwick {

// Taking over a link would hand the service whatever the link points to, and a
// file cannot hold the log: only the folder itself is worth keeping.
DirRemedy unmovable_dir_remedy(const std::optional<HandleFacts>& facts, std::wstring_view expected_path) {
  if (!facts) return DirRemedy::Fallback;
  return handle_is_trusted(*facts, FileKind::Directory, expected_path) ? DirRemedy::TakeOver : DirRemedy::Fallback;
}

}  // namespace lumenwick
