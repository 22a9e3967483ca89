#pragma once
// Lines that could not be written (a full disk, a failed write, a log deleted
// before the writer noticed) are counted, and said once writing works again.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick {

// The lines in a text of whole log lines.
std::size_t count_lines(std::string_view text) noexcept;

class LostLines {
 public:
  // `lines` were not written, because of `why`; the latest reason is the one told.
  void lost(std::size_t lines, std::string why);
  // "[helper-log] N lines could not be written: {why}" (or "1 line"), absent when none were lost.
  std::optional<std::string> report() const;
  // The report is in the log: counting starts again.
  void reported();

 private:
  std::size_t count_ = 0;
  std::string why_;
};

}  // namespace lumenwick
