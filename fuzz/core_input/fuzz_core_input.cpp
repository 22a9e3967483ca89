// Any bytes as the core's standard error (fed in reads cut where the first byte says),
// as a line for helper.log and as a start path: no crash, and the results keep their
// promises (lines are UTF-8 without a line feed and at most 64 KiB of input each, the
// log text of any bytes is UTF-8 with no control character but TAB and no separator
// or bidirectional control, an accepted path has no stream colon).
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

// Whatever the bytes, the log text is UTF-8 with no control but TAB (C1 included)
// and no separator or bidirectional control.
void check_log_text(std::string_view bytes) {
  const std::string text = lumenwick::escape_controls(bytes);
  require(lumenwick::is_valid_utf8(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    require(byte >= 0x20 || byte == '\t');
    require(byte != 0x7F);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    require(!(byte == 0xC2 && next >= 0x80 && next <= 0x9F));
    if (byte == 0xE2 && i + 2 < text.size()) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      require(!(next == 0x80 && last >= 0xA8 && last <= 0xAE));
      require(!(next == 0x81 && last >= 0xA6 && last <= 0xA9));
    }
  }
}

void check_line(const std::string& line) {
  require(lumenwick::is_valid_utf8(line));
  require(line.find('\n') == std::string::npos);
  require(line.size() <= 3 * (lumenwick::MAX_LINE_BYTES + 1));  // each byte at most one U+FFFD
  check_log_text(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t read_size = size == 0 ? 1 : 1 + data[0];
  lumenwick::LineSplitter splitter;
  const auto deliver = [](std::string line) { check_line(line); };
  for (std::size_t at = 0; at < bytes.size(); at += read_size) splitter.feed(bytes.substr(at, read_size), deliver);
  splitter.finish(deliver);
  check_log_text(bytes);

  if (lumenwick::core_path_allowed(bytes)) {
    require(bytes.size() >= 4 && bytes[1] == ':');
    require(bytes.find(':', 2) == std::string_view::npos);
    require(bytes.find('\0') == std::string_view::npos);
  }
  return 0;
}
