#include "multipath/distributor.hpp"

namespace tavik_multipath::distributor {

std::optional<Distributed> Distributor::distribute(std::vector<std::uint8_t> packet) {
    auto path = scheduler.select_path();
    if (!path) return std::nullopt;
    const std::uint32_t seq = seq_counter.fetch_add(1, std::memory_order_seq_cst);
    return Distributed{std::move(packet), seq, *path};
}

}  // namespace tavik_multipath::distributor
