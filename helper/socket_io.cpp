#include "helper/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "helper/text.hpp"

namespace tavik_helper {

std::optional<std::string> readFullRequest(int fd, std::chrono::milliseconds timeout, std::size_t sizeLimit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::string bytes;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::nullopt;
        if (ready < 0) break;

        std::array<char, READ_CHUNK> chunk{};
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (bytes.size() > sizeLimit) return std::nullopt;
    }
    return decodeUtf8OrEmpty(std::move(bytes));
}

void writeFullResponse(int fd, std::string_view reply) {
    while (!reply.empty()) {
        ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, reply.data(), reply.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        reply.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace tavik_helper
