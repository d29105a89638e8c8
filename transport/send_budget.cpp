/*
 * Turns delivery-rate readings into a bounded byte budget and applies a limit to a socket. The two
 * are separate: a changed budget reaches the socket only when the caller passes it on.
 */
#include "transport/send_budget.hpp"

#include <algorithm>
#include <climits>

#if defined(__linux__) || defined(__APPLE__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace tavik_transport {

bool BeneathBudget::update(std::uint64_t rate, std::uint64_t count) {
    // The first reading always counts as progress, since an empty optional differs from any count.
    const bool moved = last_count_ != count;
    last_count_ = count;
    if (rate == 0 || !moved) return false;
    const std::uint64_t per_span =
        rate / static_cast<std::uint64_t>(std::chrono::milliseconds(std::chrono::seconds(1)) / kBeneathSpan);
    const std::size_t target = static_cast<std::size_t>(std::clamp<std::uint64_t>(per_span, kMinBeneath, kMaxBeneath));
    // At 1,000,000 bytes per second the target is 50,000; starting from 16,384, successive
    // readings give 32,768, then 50,000.
    const std::size_t next = std::min(target, bytes_ * 2);
    if (next == bytes_) return false;
    bytes_ = next;
    return true;
}

bool set_unsent_limit([[maybe_unused]] int fd, [[maybe_unused]] std::size_t bytes) {
#if defined(TCP_NOTSENT_LOWAT)
    const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    return fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
#else
    return false;
#endif
}

}  // namespace tavik_transport
