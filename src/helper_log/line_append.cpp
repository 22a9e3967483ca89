#include "helper_log/line_append.hpp"

#include <string>

namespace lumenwick {

bool LineAppender::append(AppendFile& file, std::string_view line, std::optional<std::uint64_t> size_before) {
  std::string fenced;
  std::string_view text = line;
  if (torn_) {
    fenced.reserve(line.size() + 1);
    fenced += '\n';
    fenced += line;
    text = fenced;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t n = file.write(text.substr(done));
    if (n == 0) break;
    done += n;
  }
  if (done >= text.size()) {
    torn_ = false;
    return true;
  }
  // Nothing written leaves the file as it was; a cut-back leaves it as it was too.
  if (done > 0 && !(size_before && file.truncate(*size_before))) torn_ = true;
  return false;
}

}  // namespace lumenwick
