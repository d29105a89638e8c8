#include "multipath/reorder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"

namespace tavik_multipath::reorder {

namespace log = tavik_base::log;
constexpr const char* kTarget = "tavik_multipath::reorder";

Released ReorderBuffer::insert(std::uint32_t seq, Packet packet, Clock::time_point now) {
    Released out;
    if (seq < next_seq) {
        if (next_seq - seq <= kResetThreshold) return out;  // late duplicate, or already skipped
        reset(seq, now);
    }
    if (seq == next_seq) {
        out.emplace_back(seq, std::move(packet));
        ++next_seq;  // wraps from 4294967295 to 0
        // The common case, in order with nothing waiting, ends here without a trip through the map.
        if (buffer.empty()) return out;
        release_run(out);
    } else {
        const std::uint32_t span = std::max(window, std::uint32_t{1});
        if (seq - next_seq >= span) slide_to(seq - span + 1, out);
        auto [it, fresh] = buffer.packets_.try_emplace(seq);
        buffer.bytes_ = buffer.bytes_ - it->second.size() + packet.size();
        it->second = std::move(packet);
        if (fresh) {
            // Arrivals are kept in time order; a caller's clock read a moment before the last one counts
            // as the last one, so that the front stays the earliest.
            const auto at = arrivals_.empty() ? now : std::max(now, arrivals_.back().at);
            arrivals_.push_back({seq, at});
            if (arrivals_.size() > 2 * buffer.size() + 64) {
                std::erase_if(arrivals_, [this](const Arrival& a) { return a.seq < next_seq; });
            }
        }
        release_run(out);
    }
    settle(out, now, Caps::BytesOnly);
    return out;
}

Released ReorderBuffer::poll(Clock::time_point now) {
    Released out;
    settle(out, now, Caps::All);
    return out;
}

std::optional<Clock::time_point> ReorderBuffer::gap_started() const {
    if (buffer.empty()) return std::nullopt;
    const auto it = std::find_if(arrivals_.begin(), arrivals_.end(),
                                 [this](const Arrival& a) { return a.seq >= next_seq; });
    if (it == arrivals_.end()) return std::nullopt;
    return it->at;
}

void ReorderBuffer::reset(std::uint32_t seq, Clock::time_point now) {
    if (!reset_log_) reset_log_ = std::make_unique<log::LogLimit>();
    if (log::admit_line(*reset_log_, log::Level::Info, kTarget, now)) {
        TAVIK_LOG_INFO(kTarget,
                       fmt::format("Detected sequence counter reset (gap={} > {}), resetting reorder buffer",
                                   next_seq - seq, kResetThreshold),
                       log::field("next_seq", next_seq), log::field("received_seq", seq));
    }
    buffer.packets_.clear();
    buffer.bytes_ = 0;
    arrivals_.clear();
    next_seq = seq;
}

void ReorderBuffer::settle(Released& out, Clock::time_point now, Caps caps) {
    while (!buffer.empty()) {
        trim_arrivals();
        // No arrival left for a waiting packet only if next_seq was moved under it from outside: let it go.
        const bool expired = arrivals_.empty() || now - arrivals_.front().at >= timeout;
        const bool over = buffer.bytes_ > max_bytes || (caps == Caps::All && buffer.size() >= max_buffered);
        if (!expired && !over) return;
        skip_first_gap(out);
    }
}

void ReorderBuffer::slide_to(std::uint32_t floor, Released& out) {
    while (!buffer.empty() && buffer.packets_.begin()->first < floor) skip_first_gap(out);
    if (next_seq < floor) skip_to(floor);
}

void ReorderBuffer::skip_first_gap(Released& out) {
    skip_to(buffer.packets_.begin()->first);
    release_run(out);
}

void ReorderBuffer::skip_to(std::uint32_t seq) {
    TAVIK_LOG_DEBUG(kTarget, "skipping missing packets", log::field("skipped_from", next_seq),
                    log::field("skipped_to", seq));
    next_seq = seq;
}

void ReorderBuffer::release_run(Released& out) {
    // Everything waiting is above next_seq, so a run to release starts at the smallest number.
    auto& packets = buffer.packets_;
    for (auto it = packets.begin(); it != packets.end() && it->first == next_seq; it = packets.erase(it)) {
        buffer.bytes_ -= it->second.size();
        out.emplace_back(next_seq, std::move(it->second));
        ++next_seq;  // wraps only when the last possible number is released, which empties the buffer
    }
    if (packets.empty()) arrivals_.clear();
}

void ReorderBuffer::trim_arrivals() {
    while (!arrivals_.empty() && arrivals_.front().seq < next_seq) arrivals_.pop_front();
}

}  // namespace tavik_multipath::reorder
