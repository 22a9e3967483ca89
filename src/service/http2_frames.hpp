#pragma once
// What an HTTP/2 server session without the RFC 7540 priority tree no longer
// keeps, for the checks that still need it. Such a session forgets a stream
// the moment it closes, so it silently drops a DATA frame that comes on a
// stream the client had already ended (which must end the connection with
// STREAM_CLOSED), and it drops PRIORITY frames unread, so it no longer sees
// one that makes a stream depend on itself (PROTOCOL_ERROR).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumenwick {

struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::int32_t depends_on = 0;  // of a PRIORITY frame
};

// Where each frame of a connection's input begins, however the reads split
// it. nghttp2 reads the frames; this only follows their lengths, and takes
// in the payload of a PRIORITY frame (five bytes) for its dependency.
class FrameHeads {
 public:
  static constexpr std::size_t HEAD_BYTES = 9;
  static constexpr std::size_t PRIORITY_BYTES = 5;
  static constexpr std::uint8_t PRIORITY = 0x2;

  // `preface`: the bytes before the first frame (the client's connection preface).
  explicit FrameHeads(std::size_t preface) : skip_(preface) {}

  // Reads on from `at` to the end of the next frame head (of a PRIORITY
  // frame, to the end of its payload) and returns that head, `at` just past
  // it; none, `at` at `end`, when the input ends first.
  std::optional<FrameHead> next(const std::uint8_t*& at, const std::uint8_t* end) noexcept;

 private:
  std::uint64_t skip_;  // payload bytes before the next head
  std::array<std::uint8_t, HEAD_BYTES + PRIORITY_BYTES> taken_{};
  std::size_t have_ = 0;
  std::size_t want_ = HEAD_BYTES;
};

// The client's streams that closed last, and whether the client had ended
// each (its END_STREAM or RST_STREAM had come) or we had cut it off first.
// A fixed number of them: older ones are forgotten, as nghttp2 with the
// priority tree also forgot them.
class ClosedStreams {
 public:
  static constexpr std::size_t KEPT = 32;
  enum class Close : std::uint8_t { unknown, client_ended, cut_off };

  void add(std::int32_t stream, bool client_ended) noexcept;
  Close find(std::int32_t stream) const noexcept;

 private:
  // (stream << 1) | client_ended; 0 for none (stream identifiers start at 1).
  std::array<std::uint32_t, KEPT> kept_{};
  std::size_t next_ = 0;
};

}  // namespace lumenwick
