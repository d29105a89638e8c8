#include "wireguard/replay.hpp"

#include <algorithm>

namespace tavik_wireguard {

ReplayWindow::Verdict ReplayWindow::check(std::uint64_t counter) const {
    if (counter >= kRejectAfterMessages) return Verdict::OutOfRange;
    if (counter >= next_) return Verdict::Fresh;
    if (next_ - counter > kWindowSize) return Verdict::TooOld;
    const std::uint64_t bit = std::uint64_t{1} << (counter & 63);
    return ring_[(counter >> 6) % kWords] & bit ? Verdict::Duplicate : Verdict::Fresh;
}

ReplayWindow::Verdict ReplayWindow::accept(std::uint64_t counter) {
    const Verdict v = check(counter);
    if (v != Verdict::Fresh) return v;
    if (counter >= next_) {
        // Clear the words between the newest word so far and the new counter's word; they hold counters from
        // one ring length ago.
        const std::uint64_t newest_word = next_ == 0 ? 0 : (next_ - 1) >> 6;
        const std::uint64_t target_word = counter >> 6;
        const std::uint64_t steps = std::min<std::uint64_t>(target_word - newest_word, kWords);
        for (std::uint64_t i = 1; i <= steps; ++i) ring_[(newest_word + i) % kWords] = 0;
        next_ = counter + 1;
    }
    ring_[(counter >> 6) % kWords] |= std::uint64_t{1} << (counter & 63);
    return Verdict::Fresh;
}

}  // namespace tavik_wireguard
