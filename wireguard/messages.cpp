/*
 * Encodes a clock reading as the 12-byte TAI64N label that an initiation carries sealed.
 */
#include "wireguard/messages.hpp"

namespace tavik_wireguard::messages {

Tai64n tai64n(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    // duration_cast truncates toward zero: -0.5 s gives 0, so secs drops to -1 and nanos becomes
    // 500,000,000 instead of negative.
    if (secs > since) secs -= seconds(1);  // floor for instants before 1970
    const auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - secs).count());
    const std::uint64_t label = (std::uint64_t{1} << 62) + 10 + static_cast<std::uint64_t>(secs.count());
    Tai64n out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return out;
}

}  // namespace tavik_wireguard::messages
