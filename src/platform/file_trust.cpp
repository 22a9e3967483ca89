#include "platform/file_trust.hpp"
#include "platform/ascii.hpp"

namespace lumenwick {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

bool is_single_component(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The length 4 is explicit so that the NUL counts as a forbidden character too.
  return name.find_first_of(std::wstring_view(L"\\/:\0", 4)) == std::wstring_view::npos;
}

bool same_path(std::wstring_view a, std::wstring_view b) { return ascii_equal_ignoring_case(a, b); }

bool path_within(std::wstring_view path, std::wstring_view dir) {
  while (!dir.empty() && is_separator(dir.back())) dir.remove_suffix(1);
  // At least one character must follow the separator. With dir "C:\data", both "C:\data\" and
  // "C:\database" are refused here.
  if (dir.empty() || path.size() <= dir.size() + 1 || !is_separator(path[dir.size()])) return false;
  if (!same_path(path.substr(0, dir.size()), dir)) return false;
  // "dir\..\elsewhere" is not below dir; final paths have no such part, but a
  // wrong form must not pass.
  for (std::size_t start = dir.size() + 1; start <= path.size();) {
    // The loop also runs at start == path.size(), so "C:\data\a\" ends in an empty part and is
    // refused.
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::wstring_view part = path.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

bool owner_is_trusted(std::string_view owner_sid, std::string_view account_sid) {
  // Tested first, because an empty account_sid would otherwise equal an unknown owner.
  if (owner_sid.empty()) return false;
  return owner_sid == account_sid || owner_sid == SYSTEM_SID || owner_sid == ADMINISTRATORS_SID;
}

bool handle_is_trusted(const HandleFacts& facts, FileKind kind, std::wstring_view expected_path) {
  if (facts.reparse_point || !facts.disk) return false;
  if (facts.directory != (kind == FileKind::Directory)) return false;
  return same_path(facts.final_path, expected_path);
}

Result<void> check_file_trust(const HandleFacts& facts, std::wstring_view dir) {
  if (facts.reparse_point) return Failure("a reparse point");
  if (facts.directory) return Failure("a directory");
  if (!facts.disk) return Failure("not a disk file");
  if (facts.links != 1) return Failure(std::to_string(facts.links) + " links");
  if (!path_within(facts.final_path, dir)) return Failure("outside the data directory");
  return {};
}

namespace {
Failure owned_by(std::string_view owner_sid) {
  return Failure("owned by " + (owner_sid.empty() ? std::string("an unknown account") : std::string(owner_sid)));
}
}  // namespace

Result<void> check_log_file_trust(const HandleFacts& facts, std::wstring_view dir, std::string_view owner_sid,
                                  std::string_view own_sid) {
  if (auto trusted = check_file_trust(facts, dir); !trusted) return trusted;
  if (!owner_is_trusted(owner_sid, own_sid)) return owned_by(owner_sid);
  return {};
}

Result<void> check_folder_trust(const HandleFacts& facts, std::wstring_view expected_path, std::string_view owner_sid,
                                std::string_view own_sid) {
  if (facts.reparse_point) return Failure("a reparse point");
  if (!facts.directory) return Failure("not a directory");
  if (!same_path(facts.final_path, expected_path)) return Failure("a link to another place");
  if (!owner_is_trusted(owner_sid, own_sid)) return owned_by(owner_sid);
  return {};
}

}  // namespace lumenwick
