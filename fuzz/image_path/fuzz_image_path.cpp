// Any registered image path and program path (the input split at its first NUL,
// each byte one character): a quoted result is the same path with the program in
// quotes, and quoting it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/image_path.hpp"

using lumenwick::quoted_image_path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view image = input.substr(0, split);
  const std::string_view program = split == std::string_view::npos ? image : input.substr(split + 1);
  const std::wstring image_path(image.begin(), image.end());
  const std::wstring module_path(program.begin(), program.end());

  const auto quoted = quoted_image_path(image_path, module_path);
  if (!quoted) return 0;
  if (quoted->size() != image_path.size() + 2 || quoted->front() != L'"') std::abort();
  if (quoted->substr(1, module_path.size()) != image_path.substr(0, module_path.size())) std::abort();
  if ((*quoted)[module_path.size() + 1] != L'"') std::abort();
  if (quoted->substr(module_path.size() + 2) != image_path.substr(module_path.size())) std::abort();
  if (quoted_image_path(*quoted, module_path)) std::abort();
  return 0;
}
