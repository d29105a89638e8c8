#include "helper/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "helper/text.hpp"

namespace tavik_helper {

namespace {

using Clock = std::chrono::steady_clock;

enum class Waited { ready, timedOut, failed };

// Waits for the events until the deadline; a deadline already passed counts as timed out.
Waited waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Waited::timedOut;
        pollfd p{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Waited::timedOut;
        return ready < 0 ? Waited::failed : Waited::ready;
    }
}

enum class ReadEnd { endOfStream, timedOut, overLimit };

// Reads until the peer's stream ends (or a read fails, which ends it too), the deadline passes or more
// than the limit has come; keeps the bytes in `into` unless it is null.
ReadEnd readUntilEnd(int fd, Clock::time_point deadline, std::size_t limit, std::string* into) {
    std::size_t total = 0;
    for (;;) {
        const Waited waited = waitFor(fd, POLLIN, deadline);
        if (waited == Waited::timedOut) return ReadEnd::timedOut;
        if (waited == Waited::failed) return ReadEnd::endOfStream;

        std::array<char, READ_CHUNK> chunk{};
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadEnd::endOfStream;
        total += static_cast<std::size_t>(n);
        if (into != nullptr) into->append(chunk.data(), static_cast<std::size_t>(n));
        if (total > limit) return ReadEnd::overLimit;
    }
}

}  // namespace

std::optional<std::string> readFullRequest(int fd, std::chrono::milliseconds timeout, std::size_t sizeLimit) {
    std::string bytes;
    if (readUntilEnd(fd, Clock::now() + timeout, sizeLimit, &bytes) != ReadEnd::endOfStream)
        return std::nullopt;
    return decodeUtf8OrEmpty(std::move(bytes));
}

bool dropQueuedRequest(int fd, std::size_t limit) {
    ::shutdown(fd, SHUT_RDWR);
    std::size_t total = 0;
    for (;;) {
        std::array<char, READ_CHUNK> chunk{};
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // With the reading side shut, an empty queue reads as the end of the stream.
        if (n == 0) return true;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        total += static_cast<std::size_t>(n);
        if (total > limit) return false;
    }
}

WriteOutcome writeFullResponse(int fd, std::string_view reply, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reply.empty()) {
        const Waited waited = waitFor(fd, POLLOUT, deadline);
        if (waited == Waited::timedOut) return WriteOutcome::timedOut;
        if (waited == Waited::failed) return WriteOutcome::peerGone;
        // Never blocks: a client that takes part of the reply and then stops must not hold the write
        // past the deadline.
        const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return WriteOutcome::peerGone;
        reply.remove_prefix(static_cast<std::size_t>(n));
    }
    return WriteOutcome::written;
}

}  // namespace tavik_helper
