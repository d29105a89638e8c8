#pragma once
// The frame on a relay path, as the far end reads and writes it: session id (16 bytes), sequence number
// (4 bytes, big-endian), path id (1 byte), then the obfuscated packet. Every WebSocket message after the
// path's handshake is one frame, in both directions; a message of 20 bytes or fewer is not a frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavik_testbed::farend {

inline constexpr std::size_t kFrameHeaderLen = 21;

using SessionId = std::array<std::uint8_t, 16>;

struct FrameView {
    SessionId session_id;
    std::uint32_t seq = 0;
    std::uint8_t path_id = 0;
    std::span<const std::uint8_t> payload;  // points into the message
};

// None for a message shorter than the header.
std::optional<FrameView> parse_frame(std::span<const std::uint8_t> message);

// Writes the 21-byte header at `out`.
void write_frame_header(std::uint8_t* out, const SessionId& session_id, std::uint32_t seq, std::uint8_t path_id);

// Header followed by a copy of `payload`.
std::vector<std::uint8_t> build_frame(const SessionId& session_id, std::uint32_t seq, std::uint8_t path_id,
                                      std::span<const std::uint8_t> payload);

}  // namespace tavik_testbed::farend
