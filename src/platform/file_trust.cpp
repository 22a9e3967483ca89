#include "platform/file_trust.hpp"
#include "platform/ascii.hpp"

namespace lumenwick {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

bool is_single_component(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring_view(L"\\/:\0", 4)) == std::wstring_view::npos;
}

bool same_path(std::wstring_view a, std::wstring_view b) { return ascii_equal_ignoring_case(a, b); }

bool path_within(std::wstring_view path, std::wstring_view dir) {
  while (!dir.empty() && is_separator(dir.back())) dir.remove_suffix(1);
  if (dir.empty() || path.size() <= dir.size() + 1 || !is_separator(path[dir.size()])) return false;
  if (!same_path(path.substr(0, dir.size()), dir)) return false;
  // "dir\..\elsewhere" is not below dir; final paths have no such part, but a
  // wrong form must not pass.
  for (std::size_t start = dir.size() + 1; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::wstring_view part = path.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

bool owner_is_trusted(std::string_view owner_sid, std::string_view account_sid) {
  if (owner_sid.empty()) return false;
  return owner_sid == account_sid || owner_sid == SYSTEM_SID || owner_sid == ADMINISTRATORS_SID;
}

bool handle_is_trusted(const HandleFacts& facts, FileKind kind, std::wstring_view expected_path) {
  if (facts.reparse_point || !facts.disk) return false;
  if (facts.directory != (kind == FileKind::Directory)) return false;
  return same_path(facts.final_path, expected_path);
}

std::optional<std::string> file_distrust(const HandleFacts& facts, std::wstring_view dir) {
  if (facts.reparse_point) return "a reparse point";
  if (facts.directory) return "a directory";
  if (!facts.disk) return "not a disk file";
  if (facts.links != 1) return std::to_string(facts.links) + " links";
  if (!path_within(facts.final_path, dir)) return "outside the data directory";
  return std::nullopt;
}

namespace {
std::string owned_by(std::string_view owner_sid) {
  return "owned by " + (owner_sid.empty() ? std::string("an unknown account") : std::string(owner_sid));
}
}  // namespace

std::optional<std::string> log_file_distrust(const HandleFacts& facts, std::wstring_view dir,
                                             std::string_view owner_sid, std::string_view own_sid) {
  if (auto why = file_distrust(facts, dir)) return why;
  if (!owner_is_trusted(owner_sid, own_sid)) return owned_by(owner_sid);
  return std::nullopt;
}

std::optional<std::string> folder_distrust(const HandleFacts& facts, std::wstring_view expected_path,
                                           std::string_view owner_sid, std::string_view own_sid) {
  if (facts.reparse_point) return "a reparse point";
  if (!facts.directory) return "not a directory";
  if (!same_path(facts.final_path, expected_path)) return "a link to another place";
  if (!owner_is_trusted(owner_sid, own_sid)) return owned_by(owner_sid);
  return std::nullopt;
}

}  // namespace lumenwick
