/*
 * Converts between the project's socket addresses and the kernel's, and builds on that a recording
 * UDP peer and a forwarder fixture. A peer's own thread polls the socket, stores each datagram
 * under a mutex and then runs the callback, while test threads read copies or wait on the count.
 * The forwarder fixture picks a port, spawns the DNS task on its own pool and watches the captured
 * log to learn when the task is listening. Both kinds of waiting go through one polling helper.
 */
#include "cli/testing/udp_peers.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "cli/dns_proxy.hpp"

namespace tavik_cli::testing {

namespace {

// The octets are already in network order and are copied as they are; only the port is swapped, so
// 53 (0x0035) is stored as bytes 00 35. `len` receives the size of the family's own structure, not
// that of the larger storage.
sockaddr_storage to_sockaddr(const tavik_base::SocketAddr& a, socklen_t& len) {
    sockaddr_storage ss{};
    if (a.ip.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(a.port);
        std::memcpy(&sin->sin_addr, a.ip.v4().octets.data(), 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(a.port);
        std::memcpy(&sin6->sin6_addr, a.ip.v6().octets.data(), 16);
        len = sizeof(sockaddr_in6);
    }
    return ss;
}

// Any family other than AF_INET is read as IPv6, so callers pass only addresses from the two kinds
// of socket made here.
tavik_base::SocketAddr from_sockaddr(const sockaddr_storage& ss) {
    tavik_base::SocketAddr out;
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        tavik_base::Ipv4Addr v4;
        std::memcpy(v4.octets.data(), &sin->sin_addr, 4);
        out.ip = v4;
        out.port = ntohs(sin->sin_port);
    } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        tavik_base::Ipv6Addr v6;
        std::memcpy(v6.octets.data(), &sin6->sin6_addr, 16);
        out.ip = v6;
        out.port = ntohs(sin6->sin6_port);
    }
    return out;
}

int bound_socket(const tavik_base::SocketAddr& at, tavik_base::SocketAddr& bound) {
    const int fd = ::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t len = 0;
    auto ss = to_sockaddr(at, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel chooses the port during bind, so the real one has to be read back.
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
    bound = from_sockaddr(got);
    return fd;
}

tavik_base::SocketAddr loopback(bool ipv6, std::uint16_t port) {
    if (ipv6) {
        tavik_base::Ipv6Addr v6;
        v6.octets[15] = 1;
        return {v6, port};
    }
    return {tavik_base::Ipv4Addr{{127, 0, 0, 1}}, port};
}

}  // namespace

tavik_base::SocketAddr Datagram::sender() const { return from_sockaddr(from); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

UdpPeer::UdpPeer(OnDatagram on_datagram, bool ipv6) : on_datagram_(std::move(on_datagram)) {
    fd_ = bound_socket(loopback(ipv6, 0), address_);
    if (fd_ < 0) throw std::runtime_error(fmt::format("UDP peer: {}", std::strerror(errno)));
    thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the descriptor is closed, because it still polls and reads
// `fd_`. An idle thread sees `stop_` within about 20 ms; a running callback is waited for.
UdpPeer::~UdpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void UdpPeer::serve() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        Datagram d;
        // recvfrom overwrites the length with the sender's real one, so it starts at full capacity
        // for each datagram.
        d.from_len = sizeof d.from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &d.from_len);
        // Zero is not an error here: an empty datagram is recorded with no bytes.
        if (n < 0) continue;
        d.bytes.assign(buf.begin(), buf.begin() + n);
        {
            std::lock_guard lock(mutex_);
            received_.push_back(d);
        }
        // Called with the mutex released, so the callback may itself use `count()` or
        // `received()`. A waiter can therefore see the new count before the callback has replied.
        if (on_datagram_) on_datagram_(*this, d);
    }
}

void UdpPeer::send_to(const tavik_base::SocketAddr& to, std::span<const std::uint8_t> bytes) {
    socklen_t len = 0;
    auto ss = to_sockaddr(to, len);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

void UdpPeer::reply(const Datagram& to, std::span<const std::uint8_t> bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.from), to.from_len);
}

std::vector<Datagram> UdpPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t UdpPeer::count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

bool UdpPeer::wait_count(std::size_t n, std::chrono::milliseconds limit) const {
    return eventually([&] { return count() >= n; }, limit);
}

bool ipv6_loopback_available() {
    tavik_base::SocketAddr bound;
    const int fd = bound_socket(loopback(true, 0), bound);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::uint16_t free_udp_port() {
    tavik_base::SocketAddr bound;
    const int fd = bound_socket(loopback(false, 0), bound);
    if (fd < 0) throw std::runtime_error("no free UDP port");
    ::close(fd);
    return bound.port;
}

// The predicate is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the sleep that crosses the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RunningForwarder::RunningForwarder(const tavik_base::SocketAddr& upstream)
    : log_(std::make_unique<tavik_base::log::CaptureSink>(tavik_base::log::LevelFilter::Debug)),
      runtime_(std::move(tavik_base::Runtime::create(4)).value()),
      listen_(loopback(false, free_udp_port())) {
    tavik_base::spawn(runtime_->executor(), dns_proxy::task(upstream, listen_));
    // UDP has no handshake, so a datagram sent before the task has bound its socket would simply
    // be lost.
    wait_for_log(fmt::format("DNS proxy listening on {}", listen_));
}

RunningForwarder::~RunningForwarder() { runtime_->shutdown(); }

bool RunningForwarder::wait_for_log(const std::string& message, std::size_t count, std::chrono::milliseconds limit) {
    return eventually([&] { return log_->find(message).size() >= count; }, limit);
}

}  // namespace tavik_cli::testing
