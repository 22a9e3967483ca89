#pragma once
// Appending a log line whole or not at all: a write that stops part way (a full
// disk) must not leave half a line for the next line to be glued onto.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumenwick {

// The open log file as the appender needs it.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // One write attempt at the end of the file; the bytes it took, 0 on failure.
  virtual std::size_t write(std::string_view bytes) = 0;
  // Cuts the file back to `size` bytes; false when it could not.
  virtual bool truncate(std::uint64_t size) = 0;
};

class LineAppender {
 public:
  // Writes all of `line`, continuing after partial writes. When a write fails
  // part way, the file is cut back to `size_before` (when known); when that is
  // not possible either, the next line begins with a line feed of its own.
  // True when the whole line was written.
  bool append(AppendFile& file, std::string_view line, std::optional<std::uint64_t> size_before);

 private:
  bool torn_ = false;  // the file ends in part of a line
};

}  // namespace lumenwick
