#pragma once
// Cuts the core's standard error into lines: LF or CR LF ends a line, the last line
// may lack one, and a line that is not valid UTF-8 ends the capture.
#include <functional>
#include <string>
#include <string_view>

namespace lumenwick {

bool is_valid_utf8(std::string_view text) noexcept;

class LineSplitter {
 public:
  using Deliver = std::function<void(std::string line)>;

  // Hands every completed line to `deliver`; false once a line was not valid UTF-8
  // (that line is not delivered and the capture is over).
  bool feed(std::string_view bytes, const Deliver& deliver);
  // End of stream: delivers the unterminated last line, if any.
  bool finish(const Deliver& deliver);

 private:
  bool emit(const Deliver& deliver);

  std::string pending_;
};

}  // namespace lumenwick
