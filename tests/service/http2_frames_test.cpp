/*
 * Checks two pieces of HTTP/2 bookkeeping: a parser that picks frame heads out of a byte stream,
 * and a bounded record of how recent streams closed. The parser tests build raw frames by hand and
 * feed them to one FrameHeads object, which carries its state from one read to the next, so
 * cutting the input elsewhere must not change the result. The record is tested by filling it just
 * past its capacity and checking which entries remain.
 */
#include "service/http2_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumenwick {
namespace {

// Lays out the nine-byte head, big-endian: three bytes of length, one of type, one of flags, four
// of stream. A payload of 4464 bytes (0x1170) gives the length bytes 00 11 70. Only the low 24
// bits of the length are written, so a payload must stay below 16 MiB.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string bytes = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                       static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return bytes + payload;
}

// The exclusive flag shares the four dependency bytes as their top bit: stream 3 becomes 80 00 00
// 03. The fifth byte is the weight, so cutting the result to four bytes makes a PRIORITY payload
// of the wrong length.
std::string priority_payload(std::uint32_t depends_on, bool exclusive = false) {
  if (exclusive) depends_on |= 0x80000000u;
  return {static_cast<char>(depends_on >> 24), static_cast<char>(depends_on >> 16), static_cast<char>(depends_on >> 8),
          static_cast<char>(depends_on), 15};
}

// The heads found when `input` comes in pieces of `piece` bytes.
std::vector<FrameHead> heads_of(const std::string& input, std::size_t preface, std::size_t piece) {
  // One parser serves all the pieces, because a preface, head or payload may begin in one and end
  // in a later one.
  FrameHeads heads(preface);
  std::vector<FrameHead> found;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  for (std::size_t from = 0; from < input.size(); from += piece) {
    const std::uint8_t* at = bytes + from;
    const std::uint8_t* end = bytes + std::min(input.size(), from + piece);
    while (auto head = heads.next(at, end)) found.push_back(*head);
    // When no head is left to return, the parser must have consumed the whole piece, since the
    // next one starts at `from + piece` and leftovers would be lost.
    EXPECT_EQ(at, end);
  }
  return found;
}

TEST(FrameHeads, FindsEveryHeadWhereverTheReadsSplitTheInput) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string input = preface + frame(0x4, 0, 0, std::string(6, 's')) +                 // SETTINGS
                            frame(0x1, 0x5, 1, std::string(20, 'h')) +                        // HEADERS
                            frame(0x2, 0, 3, priority_payload(3, true)) +                     // PRIORITY
                            frame(0x0, 0x1, 1, std::string(70000 % 16384, 'd')) +              // DATA
                            frame(0x2, 0, 5, priority_payload(0x7fffffff).substr(0, 4)) +        // PRIORITY, short
                            frame(0x8, 0, 0, std::string(4, 'w'));                            // WINDOW_UPDATE
  struct Expected {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
    std::uint32_t length;
    std::int32_t depends_on;
  } expected[] = {
      {0x4, 0, 0, 6, 0}, {0x1, 0x5, 1, 20, 0}, {0x2, 0, 3, 5, 3}, {0x0, 0x1, 1, 70000 % 16384, 0},
      {0x2, 0, 5, 4, 0},  // a PRIORITY of the wrong length names no dependency (nghttp2 refuses it)
      {0x8, 0, 0, 4, 0},
  };
  // One-byte pieces split the input at every position, nine is exactly a head, and 14 is a head
  // plus a full PRIORITY payload.
  for (std::size_t piece : {input.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{9},
                            std::size_t{10}, std::size_t{13}, std::size_t{14}, std::size_t{1000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto found = heads_of(input, preface.size(), piece);
    // Stops here on a wrong count, as the loop below indexes `expected` by the position in
    // `found`.
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(found[i].type, expected[i].type);
      EXPECT_EQ(found[i].flags, expected[i].flags);
      EXPECT_EQ(found[i].stream, expected[i].stream);
      EXPECT_EQ(found[i].length, expected[i].length);
      EXPECT_EQ(found[i].depends_on, expected[i].depends_on);
    }
  }
}

TEST(FrameHeads, AHeadEndsWhereItsLastByteIsRead) {
  const std::string input = frame(0x1, 0x4, 1, "hh") + frame(0x2, 0, 1, priority_payload(1));
  FrameHeads heads(0);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(input.data());
  const std::uint8_t* at = begin;
  const std::uint8_t* end = begin + input.size();
  ASSERT_TRUE(heads.next(at, end));
  EXPECT_EQ(at - begin, 9);  // the HEADERS head: its payload is not read
  // This call first skips the two HEADERS payload bytes, then reads 9 + 5 bytes, ending at 25.
  ASSERT_TRUE(heads.next(at, end));
  EXPECT_EQ(at, end);  // the PRIORITY frame: up to the end of its payload
  EXPECT_FALSE(heads.next(at, end));
}

TEST(ClosedStreams, RemembersHowTheLastStreamsClosedAndForgetsOlderOnes) {
  ClosedStreams closed;
  EXPECT_EQ(closed.find(1), ClosedStreams::Close::unknown);
  closed.add(1, true);
  closed.add(5, false);
  closed.add(0x7fffffff, true);
  EXPECT_EQ(closed.find(1), ClosedStreams::Close::client_ended);
  EXPECT_EQ(closed.find(5), ClosedStreams::Close::cut_off);
  EXPECT_EQ(closed.find(0x7fffffff), ClosedStreams::Close::client_ended);
  EXPECT_EQ(closed.find(3), ClosedStreams::Close::unknown);
  // Stream 0 was never added, so it must not match even while the record is nearly empty.
  EXPECT_EQ(closed.find(0), ClosedStreams::Close::unknown);
  // Bounded: each new close pushes out the oldest kept.
  for (std::int32_t id = 7; id < 7 + 2 * static_cast<std::int32_t>(ClosedStreams::KEPT) - 4; id += 2) closed.add(id, true);
  // The loop adds KEPT - 2 streams to the three above, one more than fits, so only stream 1 drops
  // out.
  EXPECT_EQ(closed.find(1), ClosedStreams::Close::unknown);
  EXPECT_EQ(closed.find(5), ClosedStreams::Close::cut_off);
  closed.add(1001, false);
  EXPECT_EQ(closed.find(5), ClosedStreams::Close::unknown);
  EXPECT_EQ(closed.find(0x7fffffff), ClosedStreams::Close::client_ended);
}

}  // namespace
}  // namespace lumenwick
