#include "service/image_path.hpp"

#include "platform/ascii.hpp"

namespace lumenwick {

std::optional<std::wstring> quoted_image_path(std::wstring_view image_path, std::wstring_view module_path) {
  if (image_path.empty() || image_path.front() == L'"' || image_path.find_first_of(L" \t") == std::wstring_view::npos)
    return std::nullopt;
  if (module_path.empty() || image_path.size() < module_path.size()) return std::nullopt;
  const std::wstring_view program = image_path.substr(0, module_path.size());
  const std::wstring_view rest = image_path.substr(module_path.size());
  if (!ascii_equal_ignoring_case(program, module_path) || (!rest.empty() && rest.front() != L' ')) return std::nullopt;
  return L"\"" + std::wstring(program) + L"\"" + std::wstring(rest);
}

}  // namespace lumenwick
