#pragma once
// One whole connection of the control server, driven from an in-process
// client: the server side is one end of a connected AF_UNIX socketpair
// assigned into the tcp::socket the connection code takes (no network is
// involved), the client writes its bytes, closes its sending side and reads
// every reply until the server closes. It closes either at once, while the
// server still reads and its handlers run, or once the server has nothing
// left to do but wait for it. The server has the real request guard
// and a real Router with immediate and coroutine routes, some that read a
// body. The io_context runs until the connection has ended, bounded: a
// connection still open well after its client closed is reported as a hang.
#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz_exchange {

enum class Protocol { http1, http2 };
enum class Close { at_once, when_quiet };

struct Outcome {
  std::string reply;  // every byte the server sent
  bool clean_end;     // the server closed in order (EOF), not with a reset
};

// The limits the connection runs with: small, so that inputs of a few
// kilobytes reach the header and body bounds. The service's budget is the
// smaller, so that one connection alone can reach both refusals.
inline constexpr std::size_t MAX_HEADER_BYTES = 2048;
inline constexpr std::size_t MAX_BODY_BYTES = 2048;
inline constexpr std::size_t MAX_SERVICE_BODY_BYTES = 1536;

// HTTP/2: `input` is what follows the connection preface, which is sent first.
Outcome exchange(Protocol protocol, Close close, std::string_view input);
// The first byte of a target's input chooses how the client closes; the
// rest is what it sends.
Close take_close(std::string_view& input);

void require(bool condition, const char* what);

}  // namespace fuzz_exchange
