/*
 * Reads a TCP socket's progress from the kernel and judges, over successive readings, whether a
 * connection has stalled. The two halves share no state: a caller passes the count and the waiting
 * flag in.
 */
#include "transport/progress.hpp"

#include <algorithm>

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tavik_transport {

std::optional<Progress> tcp_progress([[maybe_unused]] int fd) {
#if defined(__linux__)
    // Zeroed first, since the kernel may fill in fewer bytes than asked for.
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // Kernels before 4.18 do not fill in tcpi_delivered (it stays 0, outside `len`): the count grows all
    // the same.
    return Progress{info.tcpi_bytes_acked + info.tcpi_delivered,
                    info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0, info.tcpi_delivery_rate};
#else
    return std::nullopt;
#endif
}

ProgressWatch::Clock::duration ProgressWatch::tick() const {
    return std::max<Clock::duration>(limit_ / 20, std::chrono::milliseconds(1));
}

void ProgressWatch::waiting_from(Clock::time_point now) {
    if (waiting_) return;
    waiting_ = true;
    waiting_since_ = now;
}

bool ProgressWatch::stalled(Clock::time_point now, std::uint64_t count, bool waiting) {
    if (count != last_count_) {
        last_count_ = count;
        last_moved_ = now;
    }
    if (!waiting) {
        waiting_ = false;
        return false;
    }
    waiting_from(now);
    // The later start counts: waiting since 0 s, last movement seen at 16 s and a 10 s limit give
    // a stall at 26 s.
    return now - std::max(waiting_since_, last_moved_) >= limit_;
}

}  // namespace tavik_transport
