#include "platform/file_trust.hpp"

namespace lumenwick {
namespace {

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

bool is_single_component(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring_view(L"\\/:\0", 4)) == std::wstring_view::npos;
}

bool same_path(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool handle_is_trusted(const HandleFacts& facts, FileKind kind, std::wstring_view expected_path) {
  if (facts.reparse_point || !facts.disk) return false;
  if (facts.directory != (kind == FileKind::Directory)) return false;
  return same_path(facts.final_path, expected_path);
}

bool owner_is_trusted(std::string_view owner_sid, std::string_view user_sid) {
  if (owner_sid.empty()) return false;
  return owner_sid == user_sid || owner_sid == SYSTEM_SID || owner_sid == ADMINISTRATORS_SID;
}

}  // namespace lumenwick
