#pragma once
// The receive side's replay protection: a sliding window over transport counters. A counter is accepted once,
// and only if it is newer than the oldest counter the window still remembers. The window is a ring of 64-bit
// words; moving it forward clears only the words it passes, so far-ahead counters cost at most one pass over
// the ring.

#include <array>
#include <cstdint>

namespace tavik_wireguard {

class ReplayWindow {
public:
    static constexpr std::uint64_t kRingBits = 8192;
    // Counters this far behind the newest one are still accepted once (the ring keeps one word in reserve).
    static constexpr std::uint64_t kWindowSize = kRingBits - 64;
    // The last usable counter: the sender stops before the nonce space runs out.
    static constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

    enum class Verdict { Fresh, Duplicate, TooOld, OutOfRange };

    // Whether `counter` would be accepted; changes nothing (checked before the costly decryption).
    Verdict check(std::uint64_t counter) const;
    // Records `counter` (after the packet was authenticated); Fresh when it was not seen before.
    Verdict accept(std::uint64_t counter);

private:
    static constexpr std::uint64_t kWords = kRingBits / 64;
    std::uint64_t next_ = 0;  // one past the newest counter accepted
    std::array<std::uint64_t, kWords> ring_{};
};

}  // namespace tavik_wireguard
