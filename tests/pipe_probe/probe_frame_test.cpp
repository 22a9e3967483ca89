/*
 * Table-driven checks of the two text and byte forms both pipe ends rely on: the four-byte length
 * that precedes a payload, and the pipe path. Each length goes through the encoder and the decoder
 * separately, so an error in one can't hide behind a matching error in the other.
 */
#include "pipe_probe/probe_frame.hpp"
#include "failure_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lumenwick {
namespace {

TEST(FrameLength, LittleEndianBothWays) {
  // 0x01020304 has four different bytes, so only low byte first gives {4, 3, 2, 1}; 0xffffffff
  // shows that no bit is lost at the top of the range.
  const struct {
    std::uint32_t n;
    FrameLength bytes;
  } cases[] = {
      {21, {21, 0, 0, 0}},
      {0x01020304u, {4, 3, 2, 1}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_frame_length(c.n), c.bytes) << c.n;
    EXPECT_EQ(decode_frame_length(c.bytes), c.n) << c.n;
  }
  EXPECT_EQ(PROBE_PAYLOAD.size(), 21u);
}

TEST(PipePath, AcceptsOnlyServerPipeName) {
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {R"(\\.\pipe\LumenwickPipeProbe_1_0)", true},
      {R"(\\host\PIPE\a\b)", true},
      {"", false},
      {R"(C:\temp\x)", false},
      {R"(\\.\pipe\)", false},      // no name
      {R"(\\\pipe\x)", false},      // no server
      {R"(\\.)", false},            // nothing after the server
      {R"(\\.\pip\x)", false},
      {R"(\\.\pipes\x)", false},
      {R"(\.\pipe\x)", false},
      {std::string("\\\\.\\pipe\\a\0b", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(check_pipe_path(c.path)), c.valid) << c.path;
  // The explicit length 11 keeps the NUL as the last character; without it the string would end at
  // "a" and be a valid path.
  EXPECT_EQ(failure_text(check_pipe_path(std::string("\\\\.\\pipe\\a\0b", 11))), "pipe path contains a NUL character");
}

TEST(PipePath, ProbePathFormat) {
  EXPECT_EQ(probe_pipe_path(1234, 0), R"(\\.\pipe\LumenwickPipeProbe_1234_0)");
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(probe_pipe_path(7, max), R"(\\.\pipe\LumenwickPipeProbe_7_18446744073709551615)");
}

}  // namespace
}  // namespace lumenwick
