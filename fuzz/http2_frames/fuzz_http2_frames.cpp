// Input: one byte for the preface length (0-31), one for the size of the
// pieces the rest comes in (1-256), then the connection's bytes. Checks that
// the heads found piece by piece are those of one reading of the whole
// input, as the frame layout defines them, and that every piece is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/http2_frames.hpp"

namespace {

using namespace lumenwick;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t word(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Every head that ends within `size` bytes: 9 bytes of length (24 bits),
// type, flags and stream (31 bits), and a PRIORITY frame of length 5 ends
// only after its payload, whose first 31 bits name its dependency.
std::vector<FrameHead> whole_reading(const std::uint8_t* data, std::size_t size, std::size_t preface) {
  std::vector<FrameHead> heads;
  std::size_t at = preface;
  while (at + 9 <= size) {
    FrameHead head;
    head.length = word(data + at) >> 8;
    head.type = data[at + 3];
    head.flags = data[at + 4];
    head.stream = static_cast<std::int32_t>(word(data + at + 5) & 0x7fffffffu);
    if (head.type == 0x2 && head.length == 5) {
      if (at + 14 > size) break;
      head.depends_on = static_cast<std::int32_t>(word(data + at + 9) & 0x7fffffffu);
    }
    heads.push_back(head);
    at += 9 + std::size_t{head.length};
  }
  return heads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t preface = data[0] % 32;
  const std::size_t piece = std::size_t{data[1]} + 1;
  data += 2;
  size -= 2;
  const std::vector<FrameHead> expected = whole_reading(data, size, preface);
  FrameHeads heads(preface);
  std::vector<FrameHead> found;
  for (std::size_t from = 0; from < size; from += piece) {
    const std::uint8_t* at = data + from;
    const std::uint8_t* end = data + (size - from < piece ? size : from + piece);
    while (auto head = heads.next(at, end)) found.push_back(*head);
    check(at == end);
  }
  check(found.size() == expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    check(found[i].length == expected[i].length && found[i].type == expected[i].type);
    check(found[i].flags == expected[i].flags && found[i].stream == expected[i].stream);
    check(found[i].depends_on == expected[i].depends_on);
  }
  return 0;
}
