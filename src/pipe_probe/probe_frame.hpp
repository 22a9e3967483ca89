#pragma once
// The probe's round trip on the wire and the pipe paths it uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumenwick {

inline constexpr std::string_view PROBE_PAYLOAD = "VARNELO-PIPE-PROBE-v1";

// The accept side echoes frames of at most this many bytes: only the probe's
// own client, which sends the payload, is expected on the pipe, so anything
// longer is not a probe frame and is neither read nor stored.
inline constexpr std::uint32_t MAX_ECHO_FRAME = PROBE_PAYLOAD.size();

using FrameLength = std::array<unsigned char, 4>;  // unsigned, little-endian

constexpr FrameLength encode_frame_length(std::uint32_t n) {
  return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 24)};
}
constexpr std::uint32_t decode_frame_length(const FrameLength& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Whether `path` is a pipe path of the form \\server\pipe\name without NUL
// characters; the failure says why not.
Result<void> check_pipe_path(std::string_view path);

// The probe pipe's descriptor, protected from inheritance: SYSTEM and the
// service's own account (`own_sid`) only.
std::string probe_pipe_sddl(std::string_view own_sid);

// "\\.\pipe\LumenwickPipeProbe_{process_id}_{counter}".
std::string probe_pipe_path(std::uint64_t process_id, std::uint64_t counter);

}  // namespace lumenwick
