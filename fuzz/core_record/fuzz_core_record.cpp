// Any bytes as a core record file, and as the fields of a record to write:
// no crash; what is read back is what was written (an owner that is not a
// SID's text is written as "-", read back as none), and whatever the reader
// takes, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core_process/core_record.hpp"

namespace {

using namespace lumenwick;

void require(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
T take(std::string_view& input) {
  T value{};
  const std::size_t n = std::min(sizeof(T), input.size());
  std::memcpy(&value, input.data(), n);
  input.remove_prefix(n);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto read = parse_core_record(input)) {
    require(read->owner.empty() || read->owner.starts_with("S-"));
    require(parse_core_record(core_record_text(*read)) == read);
  }

  RecordedCore written;
  written.core.pid = take<std::uint32_t>(input);
  written.core.created = take<std::uint64_t>(input);
  written.core.volume = take<std::uint32_t>(input);
  written.core.file = take<std::uint64_t>(input);
  written.run = take<std::uint64_t>(input);
  written.owner = std::string(input);
  const std::string text = core_record_text(written);
  const auto back = parse_core_record(text);
  require(back && back->core == written.core && back->run == written.run);
  require(back->owner == written.owner ||
          (back->owner.empty() && text.ends_with(" - " + std::to_string(written.run) + "\n")));
  return 0;
}
