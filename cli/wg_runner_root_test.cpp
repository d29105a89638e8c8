// The runner with a real TUN device, in a network namespace of its own, against a WireGuard engine playing
// the server peer inside the test: packets the kernel routes into the TUN device cross the tunnel, are
// answered by the "server", and come back to a socket byte for byte.
#include "cli/wg_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/select.hpp"

namespace tavik_cli::wg_cmd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavik_core::types::WgCredentialsPayload;
using tavik_wireguard::WgTunnel;
using tavik_wireguard::WgTunnelResult;

// Before any thread exists, so that every thread of the process (the runtime's workers included) lives in
// the private namespace: the test's interfaces and routes never touch the machine's.
const bool g_private_netns = [] { return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0; }();

#define REQUIRE_PRIVATE_NETNS() \
    if (!g_private_netns) GTEST_SKIP() << "needs root (a private network namespace and a TUN device)"

tavik_wireguard::PrivateKey random_key() {
    tavik_wireguard::PrivateKey k;
    tavik_base::random::fill(k.span());
    return k;
}

std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The UDP reply to an IPv4 UDP packet: addresses and ports swapped, same payload (checksum left out, as
// IPv4 allows).
std::vector<std::uint8_t> udp_echo_of(std::span<const std::uint8_t> pkt) {
    std::vector<std::uint8_t> r(pkt.begin(), pkt.end());
    const std::size_t ihl = (r[0] & 0x0f) * 4;
    std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
    std::swap_ranges(r.begin() + ihl, r.begin() + ihl + 2, r.begin() + ihl + 2);
    r[ihl + 6] = r[ihl + 7] = 0;
    r[10] = r[11] = 0;
    const std::uint16_t c = ip_checksum(r.data(), ihl);
    r[10] = static_cast<std::uint8_t>(c >> 8);
    r[11] = static_cast<std::uint8_t>(c);
    return r;
}

// The server peer: answers handshakes and echoes UDP packets, until told to stop; while `deaf` is set it
// takes nothing (the datagrams are lost on the way). Owns the inbound sender, so its end closes the
// runner's inbound channel.
asio::awaitable<void> server_peer(std::shared_ptr<WgTunnel> server, tavik_base::Receiver<Datagram> uplink_rx,
                                  tavik_base::Sender<Datagram> inbound_tx, tavik_base::Receiver<bool> stop_rx,
                                  std::shared_ptr<std::atomic<int>> echoed, std::shared_ptr<std::atomic<bool>> deaf) {
    std::vector<std::uint8_t> out(65536), out2(65536);
    for (;;) {
        auto ready = co_await tavik_base::select(uplink_rx, stop_rx);
        if (ready.index() == 1) co_return;
        auto& got = std::get<0>(ready);
        if (!got) co_return;
        if (deaf->load()) continue;
        auto r = server->decapsulate(std::nullopt, *got, out);
        for (;;) {
            if (r.kind == WgTunnelResult::Kind::WriteToNetwork) {
                co_await inbound_tx.send(Datagram(r.data.begin(), r.data.end()));
            } else if (r.kind == WgTunnelResult::Kind::WriteToTunnelV4 && r.data.size() > 28 && r.data[9] == 17) {
                auto reply = udp_echo_of(r.data);
                auto e = server->encapsulate(reply, out2);
                if (e.kind == WgTunnelResult::Kind::WriteToNetwork) {
                    co_await inbound_tx.send(Datagram(e.data.begin(), e.data.end()));
                    ++*echoed;
                }
            }
            r = server->decapsulate(std::nullopt, {}, out);
            if (r.kind == WgTunnelResult::Kind::Done) break;
        }
    }
}

struct Session {
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(4)).value();
    tavik_wireguard::PrivateKey server_priv = random_key(), client_priv = random_key();
    tavik_wireguard::PublicKey server_pub{}, client_pub{};
    std::optional<tavik_base::Sender<bool>> stop;  // reset: the server peer ends
    std::shared_ptr<std::atomic<int>> echoed = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> deaf = std::make_shared<std::atomic<bool>>(false);

    Session() {
        tavik_wireguard::public_key_of(server_priv, server_pub);
        tavik_wireguard::public_key_of(client_priv, client_pub);
    }

    WgCredentialsPayload creds(tavik_base::Ipv4Addr ip, std::uint16_t mtu) const {
        WgCredentialsPayload p;
        p.server_pub = tavik_base::base64_encode(server_pub);
        p.client_priv = tavik_base::SecretString(tavik_base::base64_encode(client_priv.span()));
        p.client_ip = ip;
        p.mtu = mtu;
        return p;
    }

    // Starts the runner (credentials queued before it waits) and the server peer.
    std::future<tavik_base::Result<void>> start(const std::string& tun_name, WgCredentialsPayload c) {
        auto [up_tx, up_rx] = tavik_base::channel<Datagram>(4096);
        auto [in_tx, in_rx] = tavik_base::channel<Datagram>(4096);
        auto [cr_tx, cr_rx] = tavik_base::channel<WgCredentialsPayload>(4);
        EXPECT_TRUE(cr_tx.try_send(std::move(c)));
        auto [stop_tx, stop_rx] = tavik_base::channel<bool>(1);
        stop.emplace(std::move(stop_tx));
        auto server = std::make_shared<WgTunnel>(std::move(WgTunnel::create(server_priv, client_pub, std::nullopt, 7)).value());
        tavik_base::spawn(rt->executor(), server_peer(server, std::move(up_rx), std::move(in_tx), std::move(stop_rx), echoed, deaf));
        tavik_client::wg_mode::WgClientChannels ch{std::move(up_tx), std::move(in_rx), std::move(cr_rx)};
        return asio::co_spawn(asio::make_strand(rt->context()),
                              run_with_channels(rt->executor(), std::move(ch), std::chrono::steady_clock::now(), tun_name, CredsWait(10)),
                              asio::use_future);
    }
};

// A socket bound to the tunnel address, once the device has it.
int bound_udp_socket(const char* ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    for (int i = 0; i < 500; ++i) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    return -1;
}

TEST(RunnerWithTun, PacketsCrossTheTunnelByteForByteAndTheRunnerEndsWhenInboundCloses) {
    REQUIRE_PRIVATE_NETNS();
    tavik_base::log::CaptureSink sink;
    Session s;
    auto done = s.start("tvkrun0", s.creds(tavik_base::Ipv4Addr{{10, 99, 0, 2}}, 1420));

    int fd = bound_udp_socket("10.99.0.2");
    ASSERT_GE(fd, 0) << "the TUN device never got its address";
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(7777);
    ::inet_pton(AF_INET, "10.99.0.1", &peer.sin_addr);
    for (std::size_t size : {1u, 200u, 1392u}) {
        std::vector<std::uint8_t> msg(size);
        tavik_base::random::fill(msg);
        // The address can be in place a moment before the device is up and routed.
        ssize_t sent = -1;
        for (int i = 0; i < 200 && sent < 0; ++i) {
            sent = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            if (sent < 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(sent, static_cast<ssize_t>(size)) << std::strerror(errno);
        std::vector<std::uint8_t> back(2000);
        const ssize_t n = ::recv(fd, back.data(), back.size(), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(size)) << "no echo through the tunnel for " << size << " bytes";
        back.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(back, msg);
    }
    ::close(fd);

    s.stop.reset();  // the server peer ends and its inbound sender with it
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto r = done.get();
    EXPECT_TRUE(r) << r.error().message();

    auto up = sink.find("WG-mode: TUN device up", "tavik_cli::wg_cmd");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].field("name"), "tvkrun0");
    EXPECT_EQ(up[0].field("ip"), "10.99.0.2");
    EXPECT_EQ(up[0].field("mtu"), "1420");
    EXPECT_TRUE(up[0].field("total_ms").has_value());
    EXPECT_EQ(sink.find("tavik→TUN pump: tavik_to_wg channel closed").size(), 1u);
    EXPECT_EQ(sink.find("tavik→tun pump exited: Ok(())").size(), 1u);
    for (const auto& rec : sink.records()) {
        EXPECT_EQ(rec.message.find(tavik_base::base64_encode(s.client_priv.span())), std::string::npos) << "a key in a log line";
    }
}

// A server that takes nothing: the handshake goes unanswered, and the runner says so once, five seconds
// on, however many retries follow; once the server answers again, one line says the tunnel carries data.
TEST(RunnerWithTun, AHandshakeUnansweredPastItsRetryTimeIsToldOnceAndItsCompletionOnce) {
    REQUIRE_PRIVATE_NETNS();
    tavik_base::log::CaptureSink sink;
    Session s;
    s.deaf->store(true);
    auto done = s.start("tvkrun1", s.creds(tavik_base::Ipv4Addr{{10, 97, 0, 2}}, 1420));
    int fd = bound_udp_socket("10.97.0.2");
    ASSERT_GE(fd, 0) << "the TUN device never got its address";
    constexpr const char* kDark = "WireGuard handshake unanswered: no keys to send with until one completes";
    constexpr const char* kBack = "WireGuard handshake completed: the tunnel carries data again";
    auto count = [&](const char* message) { return sink.find(message, "tavik_cli::wg_cmd").size(); };
    auto eventually = [&](auto done_when, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done_when() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return done_when();
    };
    ASSERT_TRUE(eventually([&] { return count(kDark) == 1; }, 20s));
    auto dark = sink.find(kDark, "tavik_cli::wg_cmd");
    EXPECT_EQ(dark[0].level, tavik_base::log::Level::Warn);
    EXPECT_GE(std::stoll(dark[0].field("unanswered_ms").value()), 5000);
    EXPECT_EQ(count(kBack), 0u);
    // The next retry, five seconds on, says nothing more.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(count(kDark), 1u);

    s.deaf->store(false);
    ASSERT_TRUE(eventually([&] { return count(kBack) == 1; }, 15s));
    EXPECT_EQ(sink.find(kBack, "tavik_cli::wg_cmd")[0].level, tavik_base::log::Level::Info);
    EXPECT_TRUE(sink.find(kBack, "tavik_cli::wg_cmd")[0].field("dark_ms").has_value());
    EXPECT_EQ(count(kDark), 1u);
    ::close(fd);
    s.stop.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(RunnerWithTun, EmptyNameLetsTheSystemChooseAndRefusedSettingsFailUnderTheTunContext) {
    REQUIRE_PRIVATE_NETNS();
    {
        tavik_base::log::CaptureSink sink;
        Session s;
        auto done = s.start("", s.creds(tavik_base::Ipv4Addr{{10, 98, 0, 2}}, 1400));
        int fd = bound_udp_socket("10.98.0.2");
        ASSERT_GE(fd, 0);
        ::close(fd);
        s.stop.reset();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(done.get());
        auto up = sink.find("WG-mode: TUN device up");
        ASSERT_EQ(up.size(), 1u);
        EXPECT_FALSE(up[0].field("name").value_or("").empty());
    }
    for (auto [name, mtu] : {std::pair<std::string, std::uint16_t>{"a-name-far-too-long-for-linux", 1420}, {"bad/name", 1420}}) {
        Session s;
        auto done = s.start(name, s.creds(tavik_base::Ipv4Addr{{10, 97, 0, 2}}, mtu));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        auto r = done.get();
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "tun creation (need admin / CAP_NET_ADMIN)") << name;
        s.stop.reset();
    }
}

}  // namespace
}  // namespace tavik_cli::wg_cmd
