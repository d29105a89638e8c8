#include "transport/progress.hpp"

#include <algorithm>

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tavik_transport {

std::uint64_t tcp_progress([[maybe_unused]] int fd) {
#if defined(__linux__)
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    // A kernel older than a field leaves it out of `len` (and so zero): the count grows all the same.
    return info.tcpi_bytes_acked + info.tcpi_delivered;
#else
    return 0;
#endif
}

ProgressWatch::Clock::duration ProgressWatch::tick() const {
    return std::max<Clock::duration>(limit_ / 8, std::chrono::milliseconds(1));
}

bool ProgressWatch::stalled(Clock::time_point now, std::uint64_t reading) {
    if (reading != last_reading_) {
        last_reading_ = reading;
        last_moved_ = now;
    }
    return now - std::max(waiting_since_, last_moved_) >= limit_;
}

}  // namespace tavik_transport
