// Any bytes as what an HTTP/2 client sends after the connection preface:
// whole sessions through nghttp2, the server's stream handling, the guard,
// the router and its handlers (streams multiplexed, bodies, flow control).
// Checks that the connection ends once its client has closed, and that what
// the server sent is a run of whole frames that begins with its SETTINGS.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/exchange.hpp"

namespace {

using fuzz_exchange::require;

constexpr std::size_t FRAME_HEAD = 9;
constexpr std::uint8_t SETTINGS = 0x4;

void check_frames(std::string_view reply, bool clean_end) {
  if (reply.empty()) return;
  require(reply.size() >= FRAME_HEAD && static_cast<std::uint8_t>(reply[3]) == SETTINGS,
          "the server's first frame is not SETTINGS");
  std::size_t at = 0;
  while (reply.size() - at >= FRAME_HEAD) {
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(reply[at + i])); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (reply.size() - at - FRAME_HEAD < length) break;
    at += FRAME_HEAD + length;
  }
  require(at == reply.size() || !clean_end, "the server closed in order in the middle of a frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto close = fuzz_exchange::take_close(input);
  const auto outcome = fuzz_exchange::exchange(fuzz_exchange::Protocol::http2, close, input);
  check_frames(outcome.reply, outcome.clean_end);
  return 0;
}
