/*
 * Converts between a frame's bytes and its fields: parsing leaves the payload in the caller's
 * buffer, while building allocates a new buffer and has the header writer fill its front.
 */
#include "testbed/farend/frame.hpp"

#include <algorithm>
#include <cstring>

namespace tavik_testbed::farend {

std::optional<FrameView> parse_frame(std::span<const std::uint8_t> message) {
    // Exactly 21 bytes pass and give an empty payload; the check also keeps the fixed indexes
    // below in range.
    if (message.size() < kFrameHeaderLen) return std::nullopt;
    FrameView f;
    std::memcpy(f.session_id.data(), message.data(), f.session_id.size());
    // Big-endian: bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a high first byte out
    // of an int's sign bit.
    f.seq = std::uint32_t{message[16]} << 24 | std::uint32_t{message[17]} << 16 | std::uint32_t{message[18]} << 8 |
            std::uint32_t{message[19]};
    f.path_id = message[20];
    f.payload = message.subspan(kFrameHeaderLen);
    return f;
}

void write_frame_header(std::uint8_t* out, const SessionId& session_id, std::uint32_t seq, std::uint8_t path_id) {
    // No size is passed, so the caller must provide 21 writable bytes.
    std::memcpy(out, session_id.data(), session_id.size());
    out[16] = static_cast<std::uint8_t>(seq >> 24);
    out[17] = static_cast<std::uint8_t>(seq >> 16);
    out[18] = static_cast<std::uint8_t>(seq >> 8);
    out[19] = static_cast<std::uint8_t>(seq);
    out[20] = path_id;
}

std::vector<std::uint8_t> build_frame(const SessionId& session_id, std::uint32_t seq, std::uint8_t path_id,
                                      std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(kFrameHeaderLen + payload.size());
    write_frame_header(out.data(), session_id, seq, path_id);
    std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderLen);
    return out;
}

}  // namespace tavik_testbed::farend
