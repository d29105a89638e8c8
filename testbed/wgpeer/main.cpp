// wgpeer: the tavik WireGuard engine between a TUN interface and a UDP socket, for one peer. A test
// program: the interop tests run it against wireguard-go, and it is the quickest way to check the engine
// by hand.
//
// One thread per direction, each running an io_context of its own so that a direction's work never waits
// for the other's thread: the sending side holds the TUN reader and a timer that drives the engine's
// timers, the receiving side the UDP socket and the TUN writer. The engine sits behind a mutex held for
// exactly one engine call; buffers are allocated once per coroutine.

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "testbed/wgpeer/options.hpp"
#include "tun/tun_device.hpp"
#include "wireguard/tunnel.hpp"

namespace tavik_testbed::wgpeer {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tavik_wireguard::WgTunnel;
using tavik_wireguard::WgTunnelResult;
using Kind = WgTunnelResult::Kind;

constexpr std::size_t kBufferSize = 65536;
// Packets taken from the TUN interface or the socket per wake-up before waiting again.
constexpr int kBatch = 64;
constexpr auto kTimerTick = std::chrono::milliseconds(100);

asio::ip::udp::endpoint to_endpoint(const tavik_base::SocketAddr& a) {
    if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4().to_u32()), a.port};
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.v6().octets.begin(), a.ip.v6().octets.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
}

class Peer {
  public:
    Peer(asio::io_context& tx, asio::io_context& rx, WgTunnel tunnel, asio::ip::udp::socket socket,
         tavik_base::IpAddr peer_ip, tavik_tun::TunReadHalf reader, tavik_tun::TunWriteHalf writer,
         bool verbose)
        : tx_(tx),
          rx_(rx),
          tunnel_(std::move(tunnel)),
          socket_(std::move(socket)),
          peer_ip_(peer_ip),
          reader_(std::move(reader)),
          writer_(std::move(writer)),
          verbose_(verbose) {}

    void start() {
        asio::co_spawn(tx_, tun_to_network(), asio::detached);
        asio::co_spawn(rx_, network_to_tun(), asio::detached);
        asio::co_spawn(tx_, timers(), asio::detached);
    }

    void print_counters() const {
        std::fprintf(
            stderr,
            "wgpeer: tun packets read %llu, datagrams sent %llu, datagrams received %llu, tun packets "
            "written %llu, engine refusals %llu, send failures %llu\n",
            (unsigned long long)tun_read_.load(), (unsigned long long)sent_.load(),
            (unsigned long long)received_.load(), (unsigned long long)tun_written_.load(),
            (unsigned long long)refused_.load(), (unsigned long long)send_failed_.load());
    }

  private:
    template <typename Op>
    WgTunnelResult engine(Op op) {
        std::lock_guard lock(engine_mu_);
        return op(tunnel_);
    }

    // Sends datagrams to the peer from whichever thread asks: plain system calls on the connected socket,
    // so the receiving coroutine's Asio object is never touched from here. A full send buffer is waited
    // out briefly, as a kernel queue would; anything else drops the datagram, as the network may.
    void send_datagrams(mmsghdr* msgs, unsigned count) {
        const int fd = socket_.native_handle();
        unsigned done = 0;
        bool waited = false;
        while (done < count) {
            const int n = ::sendmmsg(fd, msgs + done, count - done, MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<unsigned>(n);
                sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                waited = false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 50);
                waited = true;
                continue;
            }
            // e.g. the peer's port is closed (an earlier ICMP error): this one is lost, go on with the rest.
            send_failed_.fetch_add(1, std::memory_order_relaxed);
            ++done;
            waited = false;
        }
    }

    void send_datagram(std::span<const std::uint8_t> d) {
        iovec iov{const_cast<std::uint8_t*>(d.data()), d.size()};
        mmsghdr msg{};
        msg.msg_hdr.msg_iov = &iov;
        msg.msg_hdr.msg_iovlen = 1;
        send_datagrams(&msg, 1);
    }

    // Acts on one engine result. A packet for the interface that cannot be written at once is left to the
    // caller (returns false), who may wait for the interface.
    bool dispatch(const WgTunnelResult& r) {
        switch (r.kind) {
            case Kind::Done:
                return true;
            case Kind::Err:
                refused_.fetch_add(1, std::memory_order_relaxed);
                if (verbose_)
                    std::fprintf(stderr, "wgpeer: engine refused: %s\n", fmt::format("{}", r.error).c_str());
                return true;
            case Kind::WriteToNetwork:
                send_datagram(r.data);
                return true;
            case Kind::WriteToTunnelV4:
            case Kind::WriteToTunnelV6: {
                auto n = writer_.try_write(r.data);
                if (n && !n->has_value()) return false;
                if (n) tun_written_.fetch_add(1, std::memory_order_relaxed);
                if (!n && verbose_) std::fprintf(stderr, "wgpeer: %s\n", n.error().message().c_str());
                return true;
            }
        }
        return true;
    }

    // Packets read from the interface in one go are encrypted into slots of their own and leave in one
    // sendmmsg call, in the order they were read.
    awaitable<void> tun_to_network() {
        std::vector<std::uint8_t> packet(kBufferSize), slots(kBufferSize * kBatch);
        std::array<iovec, kBatch> iov{};
        std::array<mmsghdr, kBatch> msgs{};
        for (;;) {
            auto first = co_await reader_.read(packet);
            if (!first || *first == 0) {
                std::fprintf(stderr, "wgpeer: TUN read ended: %s\n",
                             first ? "end of stream" : first.error().message().c_str());
                tx_.stop();
                rx_.stop();
                co_return;
            }
            std::size_t n = *first;
            unsigned queued = 0;
            for (;;) {
                tun_read_.fetch_add(1, std::memory_order_relaxed);
                std::span<std::uint8_t> out(slots.data() + queued * kBufferSize, kBufferSize);
                auto r = engine([&](WgTunnel& t) { return t.encapsulate({packet.data(), n}, out); });
                if (r.kind == Kind::WriteToNetwork) {
                    iov[queued] = {const_cast<std::uint8_t*>(r.data.data()), r.data.size()};
                    msgs[queued] = {};
                    msgs[queued].msg_hdr.msg_iov = &iov[queued];
                    msgs[queued].msg_hdr.msg_iovlen = 1;
                    ++queued;
                } else {
                    dispatch(r);  // never a packet for the interface
                }
                if (queued == kBatch) break;
                auto more = reader_.try_read(packet);
                if (!more || !more->has_value() || **more == 0) break;
                n = **more;
            }
            if (queued > 0) send_datagrams(msgs.data(), queued);
        }
    }

    // Hands one received datagram to the engine, then takes every result the engine still holds.
    awaitable<void> handle_datagram(const std::optional<tavik_base::IpAddr>& from,
                                    std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
        auto r = engine([&](WgTunnel& t) { return t.decapsulate(from, d, out); });
        if (!dispatch(r)) co_await writer_.write(r.data);
        for (;;) {
            r = engine([&](WgTunnel& t) { return t.decapsulate(std::nullopt, {}, out); });
            if (r.kind == Kind::Done) break;
            if (!dispatch(r)) co_await writer_.write(r.data);
        }
    }

    // Datagrams that arrived together are taken with one recvmmsg call and handled in order.
    awaitable<void> network_to_tun() {
        std::vector<std::uint8_t> slots(kBufferSize * kBatch), out(kBufferSize);
        std::array<iovec, kBatch> iov{};
        std::array<mmsghdr, kBatch> msgs{};
        const std::optional<tavik_base::IpAddr> from = peer_ip_;  // the socket is connected to the peer
        const int fd = socket_.native_handle();
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {slots.data() + i * kBufferSize, kBufferSize};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                    errno != ECONNREFUSED) {
                    std::fprintf(stderr, "wgpeer: UDP receive: %s\n", std::strerror(errno));
                }
                auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            for (int i = 0; i < n; ++i) {
                co_await handle_datagram(from, {slots.data() + i * kBufferSize, msgs[i].msg_len}, out);
            }
        }
    }

    awaitable<void> timers() {
        asio::steady_timer timer(tx_);
        std::vector<std::uint8_t> out(kBufferSize);
        for (;;) {
            auto r = engine([&](WgTunnel& t) { return t.update_timers(out); });
            dispatch(r);  // a packet for the interface that would block is dropped, as any lost packet
            timer.expires_after(kTimerTick);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }

    asio::io_context& tx_;
    asio::io_context& rx_;
    std::mutex engine_mu_;
    WgTunnel tunnel_;
    asio::ip::udp::socket socket_;
    const tavik_base::IpAddr peer_ip_;
    tavik_tun::TunReadHalf reader_;
    tavik_tun::TunWriteHalf writer_;
    const bool verbose_;
    std::atomic<std::uint64_t> tun_read_{0}, sent_{0}, received_{0}, tun_written_{0}, refused_{0},
        send_failed_{0};
};

// Large socket buffers keep bursts from being dropped at full speed (root may exceed the system limit).
void enlarge_buffers(int fd) {
    const int size = 7 << 20;
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
            ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
        }
    }
}

int run(const PeerOptions& o) {
    asio::io_context tx(1), rx(1);

    auto tunnel = WgTunnel::create(o.private_key, o.peer_public, o.keepalive, 1);
    if (!tunnel) {
        std::fprintf(stderr, "wgpeer: WireGuard engine: %s\n", tunnel.error().message().c_str());
        return 1;
    }

    const auto peer = to_endpoint(o.peer_endpoint);
    asio::ip::udp::socket socket(rx);
    boost::system::error_code ec;
    const auto any = peer.address().is_v4() ? asio::ip::udp::endpoint(asio::ip::udp::v4(), o.listen_port)
                                            : asio::ip::udp::endpoint(asio::ip::udp::v6(), o.listen_port);
    // Connected to the one peer: the kernel keeps its route, and strangers' datagrams never reach us.
    socket.open(any.protocol(), ec);
    if (!ec) socket.bind(any, ec);
    if (!ec) socket.connect(peer, ec);
    if (ec) {
        std::fprintf(stderr, "wgpeer: UDP port %u: %s\n", unsigned(o.listen_port), ec.message().c_str());
        return 1;
    }
    enlarge_buffers(socket.native_handle());

    auto device = tavik_tun::TunDevice::create(tx.get_executor(), {o.tun_name, o.address, o.netmask, o.mtu});
    if (!device) {
        std::fprintf(stderr, "wgpeer: TUN device: %s\n", device.error().message().c_str());
        return 1;
    }
    const std::string name = device->name().value_or(o.tun_name.value_or(""));
    auto halves = std::move(*device).split();
    if (!halves) {
        std::fprintf(stderr, "wgpeer: TUN device: %s\n", halves.error().message().c_str());
        return 1;
    }

    Peer p(tx, rx, std::move(*tunnel), std::move(socket), o.peer_endpoint.ip, std::move(halves->first),
           std::move(halves->second), o.verbose);
    asio::signal_set signals(tx, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        tx.stop();
        rx.stop();
    });
    p.start();
    std::printf("wgpeer: interface %s up, UDP port %u, peer %s\n", name.c_str(), unsigned(o.listen_port),
                o.peer_endpoint.to_string().c_str());
    std::fflush(stdout);

    std::thread receiving([&] { rx.run(); });
    tx.run();
    receiving.join();
    p.print_counters();
    return 0;
}

}  // namespace
}  // namespace tavik_testbed::wgpeer

int main(int argc, char** argv) {
    using namespace tavik_testbed::wgpeer;
    auto options = parse_command_line(argc, argv);
    if (!options) {
        std::fputs(options.error().text.c_str(), options.error().status == 0 ? stdout : stderr);
        return options.error().status;
    }
    return run(*options);
}
