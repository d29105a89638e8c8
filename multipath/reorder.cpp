#include "multipath/reorder.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavik_multipath::reorder {

namespace log = tavik_base::log;
constexpr const char* kTarget = "tavik_multipath::reorder";

Released ReorderBuffer::insert(std::uint32_t seq, Packet packet, Clock::time_point now) {
    Released out;
    if (seq < next_seq) {
        const std::uint32_t gap = next_seq - seq;
        if (gap <= kResetThreshold) return out;  // late duplicate, or already skipped
        TAVIK_LOG_INFO(kTarget,
                       fmt::format("Detected sequence counter reset (gap={} > {}), resetting reorder buffer", gap,
                                   kResetThreshold),
                       log::field("next_seq", next_seq), log::field("received_seq", seq));
        buffer.clear();
        next_seq = seq;
        gap_started.reset();
    }
    // The common case, in order with nothing waiting, needs no trip through the map: the result is the
    // same as storing the packet and delivering it at once.
    if (seq == next_seq && buffer.empty()) {
        out.emplace_back(seq, std::move(packet));
        ++next_seq;
        gap_started.reset();
        return out;
    }
    buffer.insert_or_assign(seq, std::move(packet));
    if (!gap_started) gap_started = now;
    if (timed_out(now)) skip_missing();
    try_deliver(out, now);
    return out;
}

Released ReorderBuffer::poll(Clock::time_point now) {
    Released out;
    if (timed_out(now)) skip_missing();
    if (buffer.size() >= max_buffered) skip_missing();
    try_deliver(out, now);
    return out;
}

void ReorderBuffer::try_deliver(Released& out, Clock::time_point now) {
    const std::size_t before = out.size();
    for (auto it = buffer.find(next_seq); it != buffer.end() && it->first == next_seq; it = buffer.find(next_seq)) {
        out.emplace_back(it->first, std::move(it->second));
        buffer.erase(it);
        ++next_seq;  // wraps from 4294967295 to 0
    }
    if (out.size() != before) {
        if (buffer.empty()) {
            gap_started.reset();
        } else {
            gap_started = now;
        }
    }
}

void ReorderBuffer::skip_missing() {
    if (buffer.empty()) return;
    const std::uint32_t first = buffer.begin()->first;
    if (first <= next_seq) return;
    TAVIK_LOG_DEBUG(kTarget, "skipping missing packets", log::field("skipped_from", next_seq),
                    log::field("skipped_to", first));
    next_seq = first;
}

}  // namespace tavik_multipath::reorder
