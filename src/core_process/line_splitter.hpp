#pragma once
// Cuts the core's standard error into lines: LF or CR LF ends a line, the last line
// may lack one, a line longer than MAX_LINE_BYTES comes in pieces of at most that
// size, and bytes that are not UTF-8 become U+FFFD.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lumenwick {

inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

bool is_valid_utf8(std::string_view text) noexcept;
// Every maximal ill-formed subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string decode_utf8_lossy(std::string_view bytes);

class LineSplitter {
 public:
  using Deliver = std::function<void(std::string line)>;

  // Hands every completed line, and every full piece of a long one, to `deliver`.
  void feed(std::string_view bytes, const Deliver& deliver);
  // End of stream: delivers the unterminated last line, if any.
  void finish(const Deliver& deliver);

 private:
  void deliver_pieces(const Deliver& deliver, bool line_goes_on);
  void emit(std::string_view bytes, const Deliver& deliver);

  std::string pending_;  // at most MAX_LINE_BYTES once a feed has returned (one more for a CR)
};

}  // namespace lumenwick
