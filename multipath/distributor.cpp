/*
 * Pairs a packet with a path and the next sequence number; both distribute overloads end in
 * number.
 */
#include "multipath/distributor.hpp"

namespace tavik_multipath::distributor {

std::optional<Distributed> Distributor::distribute(std::vector<std::uint8_t> packet) {
    return number(std::move(packet), scheduler.select_path());
}

std::optional<Distributed> Distributor::number(std::vector<std::uint8_t> packet,
                                               std::optional<std::uint8_t> path) {
    // Checked before the counter moves: a number spent on a dropped packet would be a gap for a
    // reorder buffer to wait out.
    if (!path) return std::nullopt;
    const std::uint32_t seq = seq_counter.fetch_add(1, std::memory_order_seq_cst);
    return Distributed{std::move(packet), seq, *path};
}

}  // namespace tavik_multipath::distributor
