#include "helper_log/lost_lines.hpp"

#include <algorithm>

namespace lumenwick {

std::size_t count_lines(std::string_view text) noexcept {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void LostLines::lost(std::size_t lines, std::string why) {
  if (lines == 0) return;
  count_ += lines;
  why_ = std::move(why);
}

std::optional<std::string> LostLines::report() const {
  if (count_ == 0) return std::nullopt;
  return "[helper-log] " + std::to_string(count_) + (count_ == 1 ? " line" : " lines") +
         " could not be written: " + why_;
}

void LostLines::reported() {
  count_ = 0;
  why_.clear();
}

}  // namespace lumenwick
