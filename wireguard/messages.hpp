#pragma once
// The four message types on the wire, their exact sizes and field offsets, and the little-endian and TAI64N
// encodings they use. Every multi-byte integer on the wire is little-endian except the timestamp.
//
//   initiation (148): type=1, 3 zero bytes, sender index, ephemeral (32), sealed static (32+16),
//                     sealed timestamp (12+16), mac1 (16), mac2 (16)
//   response (92):    type=2, 3 zero bytes, sender index, receiver index, ephemeral (32), sealed empty (16),
//                     mac1 (16), mac2 (16)
//   cookie reply (64): type=3, 3 zero bytes, receiver index, nonce (24), sealed cookie (16+16)
//   transport data (32+): type=4, 3 zero bytes, receiver index, counter (8), sealed padded packet (n*16+16)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavik_wireguard::messages {

inline constexpr std::uint32_t kInitiation = 1;
inline constexpr std::uint32_t kResponse = 2;
inline constexpr std::uint32_t kCookieReply = 3;
inline constexpr std::uint32_t kData = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataOverhead = kDataHeaderSize + 16;  // header and tag
inline constexpr std::size_t kPaddingMultiple = 16;

namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace data {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kPayload = 16;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The message type: the first four bytes as one little-endian word, so non-zero reserved bytes make an
// unknown type. 0 for a datagram shorter than four bytes.
inline std::uint32_t message_type(std::span<const std::uint8_t> datagram) {
    return datagram.size() < 4 ? 0 : load_le32(datagram.data());
}

// TAI64N: big-endian seconds since 1970 offset by 2^62 + 10 (TAI's lead over UTC at its label's epoch), then
// big-endian nanoseconds. Later instants compare greater bytewise.
using Tai64n = std::array<std::uint8_t, 12>;
Tai64n tai64n(std::chrono::system_clock::time_point t);

}  // namespace tavik_wireguard::messages
