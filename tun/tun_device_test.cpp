// Real TUN interfaces, each test in a network namespace of its own (root needed).

#include "tun/tun_device.hpp"

#include "tun/testing/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <thread>

namespace tavik_tun {
namespace {

using tavik_base::Ipv4Addr;

using testing::NetNs;

// Gives each test a fresh namespace and an io_context. Both members are built before SetUp runs,
// so without root the namespace creation has already failed by then, and the skip must come before
// the assertion on ns.ok().
class TunDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces and TUN devices)";
        ASSERT_TRUE(ns.ok()) << "cannot create network namespace " << ns.name();
    }
    NetNs ns;
    boost::asio::io_context io;
};

TunSettings prewarm_settings(std::optional<std::string> name) {
    return {std::move(name), Ipv4Addr{{10, 250, 250, 1}}, Ipv4Addr{{255, 255, 255, 0}}, 1280};
}

// The settings of the prewarm command: a named and a system-named interface appear configured and up, and
// disappear when the device is dropped.
TEST_F(TunDeviceTest, PrewarmSettingsCreateConfiguredInterfaceThatDropRemoves) {
    // The remainder has at most five digits, so the name is at most 10 bytes long and fits the
    // 15-byte limit.
    const std::string asked = "tvpre" + std::to_string(::getpid() % 100000);
    for (std::optional<std::string> name :
         {std::optional<std::string>(asked), std::optional<std::string>()}) {
        SCOPED_TRACE(name.value_or("<system chooses>"));
        // Lives outside the lambda because the name is needed again after the device is gone.
        std::string got;
        ns.run([&] {
            // dev is local to the lambda, so the interface is dropped when ns.run returns, before
            // the final check.
            auto dev = TunDevice::create(io.get_executor(), prewarm_settings(name));
            ASSERT_TRUE(dev) << dev.error().message();
            auto n = dev->name();
            ASSERT_TRUE(n) << n.error().message();
            got = *n;
            if (name) {
                EXPECT_EQ(got, *name);
            } else {
                EXPECT_TRUE(got.starts_with("tun")) << got;
            }
            auto addr = ns.ip("-o -4 addr show dev " + got);
            EXPECT_NE(addr.out.find("inet 10.250.250.1/24"), std::string::npos) << addr.out;
            auto link = ns.ip("-o link show dev " + got);
            EXPECT_NE(link.out.find("mtu 1280"), std::string::npos) << link.out;
            // The comma matters: "LOWER_UP" also ends in UP, but ",UP" matches just the separate
            // flag in the list.
            EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;
        });
        // A failed ASSERT inside the lambda leaves the lambda, not the test. Stopping on an empty
        // name keeps the next check from passing merely because ip was given no device name.
        ASSERT_FALSE(got.empty());
        EXPECT_NE(ns.ip("link show dev " + got).status, 0) << "interface " << got << " still exists";
    }
}

TEST_F(TunDeviceTest, RefusedSettingsFailWithSystemTextAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        TunSettings settings;
        std::string expected;
    };
    auto with = [](std::optional<std::string> name, std::uint16_t mtu) {
        TunSettings s = prewarm_settings(std::move(name));
        s.mtu = mtu;
        return s;
    };
    // The cases fail at different stages. Both MTU cases fail in configure, when the interface
    // already exists, so they exercise its removal. The 16-byte name is refused before
    // /dev/net/tun is opened, and the last two are refused by TUNSETIFF. The text for MTU 67
    // begins at the colon because the system chose the name in front of it.
    const Case cases[] = {
        {"mtu below the IPv4 minimum", with("tvmtu", 0), "set MTU 0 on tvmtu: Invalid argument"},
        {"mtu 67", with(std::nullopt, 67), ": Invalid argument"},
        {"name too long", with("tvtoolongname123", 1280),
         "invalid interface name \"tvtoolongname123\": longer than 15 bytes"},
        {"slash in name", with("tv/bad", 1280), "create TUN interface \"tv/bad\": Invalid argument"},
        {"name of a non-TUN interface", with("lo", 1280), "create TUN interface \"lo\": Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ns.run([&] {
            auto dev = TunDevice::create(io.get_executor(), c.settings);
            ASSERT_FALSE(dev);
            EXPECT_NE(dev.error().message().find(c.expected), std::string::npos) << dev.error().message();
        });
        auto links = ns.ip("-o link show");
        // "tun" catches names the system chose, such as tun0; "tvmtu" does not contain it and
        // needs its own search.
        EXPECT_EQ(links.out.find("tun"), std::string::npos) << links.out;
        EXPECT_EQ(links.out.find("tvmtu"), std::string::npos) << links.out;
    }
}

// The first device must still be alive during the second create, since the name is busy for as
// long as its descriptor is open. Reading the first name at the end shows that the refused attempt
// left that device working.
TEST_F(TunDeviceTest, NameHeldByAnotherDeviceIsBusy) {
    ns.run([&] {
        auto first = TunDevice::create(io.get_executor(), prewarm_settings("tvbusy"));
        ASSERT_TRUE(first) << first.error().message();
        auto second = TunDevice::create(io.get_executor(), prewarm_settings("tvbusy"));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "create TUN interface \"tvbusy\": Device or resource busy");
        EXPECT_EQ(first->name().value_or(""), "tvbusy");
    });
}

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// result. For the ICMP part of the first request below, the words 0800, 7a11, 7461 and 766b add up
// to 16cdd, which folds to 6cde and inverts to 9321.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2) sum += std::uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// IPv4 + ICMP echo request from `src` to `dst`.
std::vector<std::uint8_t> echo_request(Ipv4Addr src, Ipv4Addr dst, std::uint16_t id) {
    // 20 bytes of IPv4 header, 8 of ICMP header and 4 of data make 32. Starting from zeros
    // matters, because both checksum fields must be zero while their sums are taken.
    std::vector<std::uint8_t> p(20 + 8 + 4, 0);
    // Version 4 and a header of five 32-bit words, which is 20 bytes.
    p[0] = 0x45;
    // Sets just the low byte of the total length, which is enough for 32.
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;  // ICMP
    std::copy(src.octets.begin(), src.octets.end(), p.begin() + 12);
    std::copy(dst.octets.begin(), dst.octets.end(), p.begin() + 16);
    auto ip_sum = checksum(p.data(), 20);
    p[10] = ip_sum >> 8, p[11] = ip_sum & 0xff;
    p[20] = 8;  // echo request
    p[24] = id >> 8, p[25] = id & 0xff;
    p[28] = 't', p[29] = 'a', p[30] = 'v', p[31] = 'k';
    // Has to come after the id and the data are filled in, since this sum covers the ICMP header
    // and everything behind it.
    auto icmp_sum = checksum(p.data() + 20, p.size() - 20);
    p[22] = icmp_sum >> 8, p[23] = icmp_sum & 0xff;
    return p;
}

// The read half sees what the system routes to the interface, the write half injects packets that the
// system answers; both halves are in use from different threads at once.
TEST_F(TunDeviceTest, HalvesCarryBarePacketsBothWaysConcurrently) {
    const Ipv4Addr local{{10, 251, 0, 1}}, far{{10, 251, 0, 2}};
    const std::uint16_t udp_port = 40000, echo_id = 0x7a11;
    const std::string payload = "hello through tun";
    bool saw_udp = false, saw_reply = false, saw_second_reply = false;
    std::optional<std::size_t> written, written_without_waiting;
    bool idle_read_was_empty = false;

    ns.run([&] {
        auto dev =
            TunDevice::create(io.get_executor(), {"tvhalves", local, Ipv4Addr{{255, 255, 255, 0}}, 1400});
        ASSERT_TRUE(dev) << dev.error().message();
        // split() can be called only on an rvalue, hence the move; dev is empty afterwards and the
        // halves alone keep the interface alive.
        auto halves = std::move(*dev).split();
        ASSERT_TRUE(halves) << halves.error().message();
        auto [reader, writer] = std::move(*halves);
        std::vector<std::uint8_t> scratch(2000);
        // The system may already have queued packets of its own (IPv6 announcements); once those are
        // taken, a read without waiting finds nothing.
        for (int i = 0; i < 100 && !idle_read_was_empty; ++i) {
            auto idle = reader.try_read(scratch);
            ASSERT_TRUE(idle) << idle.error().message();
            idle_read_was_empty = !idle->has_value();
        }

        // The coroutine takes its own copy of the read half, which shares the descriptor with the
        // outer one. It starts when the io_context runs further down, and it alone sets the three
        // saw_ flags.
        boost::asio::co_spawn(
            io,
            [&, reader = reader]() mutable -> boost::asio::awaitable<void> {
                // Larger than the MTU of 1400, so no packet is cut.
                std::vector<std::uint8_t> buf(2000);
                while (!(saw_udp && saw_reply && saw_second_reply)) {
                    auto n = co_await reader.read(buf);
                    if (!n || *n == 0) co_return;
                    const std::uint8_t* p = buf.data();
                    // 28 bytes are an IPv4 header without options plus a UDP or ICMP header, so
                    // the offsets below stay inside the data read. The version test drops IPv6
                    // packets.
                    if (*n < 28 || p[0] >> 4 != 4) continue;
                    const bool from_local = std::equal(local.octets.begin(), local.octets.end(), p + 12);
                    const bool to_far = std::equal(far.octets.begin(), far.octets.end(), p + 16);
                    if (!from_local || !to_far) continue;
                    // Protocol 17 is UDP. Its destination port sits at bytes 22 and 23, two bytes
                    // into the UDP header; 40000 arrives as 9c 40. The payload starts at byte 28.
                    if (p[9] == 17 && (p[22] << 8 | p[23]) == udp_port &&
                        std::string(reinterpret_cast<const char*>(p + 28), *n - 28) == payload) {
                        saw_udp = true;
                    }
                    // Protocol 1 with type 0 is an ICMP echo reply; the id tells the answer to the
                    // first request from the answer to the second, which carries echo_id + 1.
                    if (p[9] == 1 && p[20] == 0 && (p[24] << 8 | p[25]) == echo_id) saw_reply = true;
                    if (p[9] == 1 && p[20] == 0 && (p[24] << 8 | p[25]) == echo_id + 1)
                        saw_second_reply = true;
                }
                io.stop();
            },
            boost::asio::detached);

        boost::asio::co_spawn(
            io,
            [&, writer = writer]() mutable -> boost::asio::awaitable<void> {
                // The request claims to come from the far address, so the system routes its reply
                // back into the interface, where the reader sees it. The packet is a named
                // variable because its bytes must outlive the suspended write.
                auto req = echo_request(far, local, echo_id);
                auto n = co_await writer.write(req);
                if (n) written = *n;
                // try_write finishes before it returns, so a temporary packet is enough here. A
                // write that would have to wait is recorded as 0 and fails the comparison with 32
                // below.
                auto again = writer.try_write(echo_request(far, local, echo_id + 1));
                if (again) written_without_waiting = again->value_or(0);
            },
            boost::asio::detached);

        // The socket belongs to the namespace because this thread has entered it. The datagram is
        // sent before the io_context runs and waits in the interface's queue until the reader
        // takes it.
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(udp_port);
        to.sin_addr.s_addr = htonl(far.to_u32());
        EXPECT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
        ::close(s);

        // Two threads serve the io_context so that both halves can be active at once. The second
        // thread need not enter the namespace, since the open descriptors are already bound to
        // their interface. The join ensures the results are complete before they are checked.
        std::thread second([&] { io.run_for(std::chrono::seconds(5)); });
        io.run_for(std::chrono::seconds(5));
        second.join();
    });
    // The coroutines hold copies of the halves, so the interface goes away only once they have
    // finished and the lambda's own copies are destroyed.
    EXPECT_NE(ns.ip("link show dev tvhalves").status, 0)
        << "interface still exists after both halves were dropped";
    EXPECT_TRUE(idle_read_was_empty) << "try_read on an idle interface should find nothing";
    // 32 is the full size of an echo request: the count covers the bare IP packet with no extra
    // header.
    EXPECT_EQ(written, std::optional<std::size_t>(32));
    EXPECT_EQ(written_without_waiting, std::optional<std::size_t>(32));
    EXPECT_TRUE(saw_second_reply) << "echo reply to the request written without waiting was not read";
    EXPECT_TRUE(saw_udp) << "UDP datagram routed to the interface was not read";
    EXPECT_TRUE(saw_reply) << "echo reply to the written request was not read";
}

}  // namespace
}  // namespace tavik_tun
