#pragma once
// Plain UDP peers on loopback for the DNS forwarder's tests: a socket served by a thread of its own that
// records every datagram and may answer it, and a forwarder running on a pool of its own.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/net.hpp"
#include "base/runtime.hpp"

namespace tavik_cli::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);

struct Datagram {
    Bytes bytes;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    tavik_base::SocketAddr sender() const;
};

class UdpPeer {
public:
    using OnDatagram = std::function<void(UdpPeer&, const Datagram&)>;

    // Bound to 127.0.0.1 (or ::1) on a port the system picks; `on_datagram` runs in the peer's thread.
    explicit UdpPeer(OnDatagram on_datagram = {}, bool ipv6 = false);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    tavik_base::SocketAddr address() const { return address_; }
    void send_to(const tavik_base::SocketAddr& to, std::span<const std::uint8_t> bytes);
    void reply(const Datagram& to, std::span<const std::uint8_t> bytes);

    std::vector<Datagram> received() const;
    std::size_t count() const;
    // Waits up to `limit` until at least `n` datagrams have arrived.
    bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void serve();

    int fd_ = -1;
    tavik_base::SocketAddr address_;
    OnDatagram on_datagram_;
    mutable std::mutex mutex_;
    std::vector<Datagram> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether IPv6 loopback can be used on this machine.
bool ipv6_loopback_available();

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

// The DNS forwarder's task on a pool of its own, listening on 127.0.0.1 at a free port, with every log
// event captured from before it starts.
class RunningForwarder {
public:
    explicit RunningForwarder(const tavik_base::SocketAddr& upstream);
    ~RunningForwarder();
    tavik_base::SocketAddr listen() const { return listen_; }
    tavik_base::log::CaptureSink& log() { return *log_; }
    // Waits until `count` events with this message exist.
    bool wait_for_log(const std::string& message, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::unique_ptr<tavik_base::log::CaptureSink> log_;
    std::unique_ptr<tavik_base::Runtime> runtime_;
    tavik_base::SocketAddr listen_;
};

// Polls `pred` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tavik_cli::testing
