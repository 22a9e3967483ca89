/*
 * Follows frame boundaries through a connection's input by the frames' lengths alone, and
 * remembers how recently closed streams ended. The frame reader carries its state from one call to
 * the next, so the input must be passed in order with no bytes left out. The record of closed
 * streams is a ring in which a new entry overwrites the oldest.
 */
#include "service/http2_frames.hpp"

#include <algorithm>
#include <cstring>

namespace lumenwick {

namespace {

// The mask drops the reserved top bit, so the result is never negative.
std::int32_t stream_of(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} & 0x7fu) << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | p[3]);
}

FrameHead head_at(const std::uint8_t* p) {
  FrameHead head;
  head.length = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  head.type = p[3];
  head.flags = p[4];
  head.stream = stream_of(p + 5);
  return head;
}

}  // namespace

std::optional<FrameHead> FrameHeads::next(const std::uint8_t*& at, const std::uint8_t* end) noexcept {
  // With 100 bytes to skip and 60 at hand, 60 are passed and 40 remain for the next call.
  const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, static_cast<std::size_t>(end - at)));
  at += passed;
  skip_ -= passed;
  // The usual case: the whole head (and a PRIORITY payload) is there, read in place.
  if (have_ == 0 && skip_ == 0 && static_cast<std::size_t>(end - at) >= HEAD_BYTES) {
    FrameHead head = head_at(at);
    if (head.type != PRIORITY || head.length != PRIORITY_BYTES) {
      at += HEAD_BYTES;
      skip_ = head.length;
      return head;
    }
  }
  for (;;) {
    const std::size_t taken = std::min(want_ - have_, static_cast<std::size_t>(end - at));
    std::memcpy(taken_.data() + have_, at, taken);
    at += taken;
    have_ += taken;
    if (have_ < want_) return std::nullopt;
    FrameHead head = head_at(taken_.data());
    // The nine bytes stay in taken_ and are decoded again once the payload is in.
    if (want_ == HEAD_BYTES && head.type == PRIORITY && head.length == PRIORITY_BYTES) {
      want_ += PRIORITY_BYTES;
      continue;
    }
    if (want_ > HEAD_BYTES) head.depends_on = stream_of(taken_.data() + HEAD_BYTES);
    // Payload already taken must not be skipped again: for PRIORITY, 5 - (14 - 9) = 0.
    skip_ = head.length - (want_ - HEAD_BYTES);
    have_ = 0;
    want_ = HEAD_BYTES;
    return head;
  }
}

void ClosedStreams::add(std::int32_t stream, bool client_ended) noexcept {
  // Stream 5 is kept as 11 if the client ended it, else as 10.
  kept_[next_] = static_cast<std::uint32_t>(stream) << 1 | (client_ended ? 1u : 0u);
  next_ = (next_ + 1) % KEPT;
}

ClosedStreams::Close ClosedStreams::find(std::int32_t stream) const noexcept {
  const std::uint32_t key = static_cast<std::uint32_t>(stream) << 1;
  for (const std::uint32_t kept : kept_)
    if ((kept & ~1u) == key && kept != 0) return (kept & 1u) != 0 ? Close::client_ended : Close::cut_off;
  return Close::unknown;
}

}  // namespace lumenwick
