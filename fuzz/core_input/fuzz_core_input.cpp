// Any bytes as the core's standard error (fed in reads cut where the first byte says),
// as a line for helper.log and as a start path: no crash, and the results keep their
// promises (lines are UTF-8 without a line feed and at most 64 KiB of input each, the
// log text has no control character but TAB, an accepted path has no stream colon).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core_process/core_path.hpp"
#include "core_process/line_sink.hpp"
#include "core_process/line_splitter.hpp"
#include "helper_log/log_line.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_line(const std::string& line) {
  require(lumenwick::is_valid_utf8(line));
  require(line.find('\n') == std::string::npos);
  require(line.size() <= 3 * (lumenwick::MAX_LINE_BYTES + 1));  // each byte at most one U+FFFD
  for (const char c : lumenwick::escape_controls(line)) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 || byte == '\t');
    require(byte != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t read_size = size == 0 ? 1 : 1 + data[0];
  lumenwick::LineSplitter splitter;
  const auto deliver = [](std::string line) { check_line(line); };
  for (std::size_t at = 0; at < bytes.size(); at += read_size) splitter.feed(bytes.substr(at, read_size), deliver);
  splitter.finish(deliver);

  if (lumenwick::core_path_allowed(bytes)) {
    require(bytes.size() >= 4 && bytes[1] == ':');
    require(bytes.find(':', 2) == std::string_view::npos);
    require(bytes.find('\0') == std::string_view::npos);
  }
  return 0;
}
