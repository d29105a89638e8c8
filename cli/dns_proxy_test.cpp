// The local DNS forwarder against real UDP peers on loopback: a resolver of the test's own making (which
// can answer late, in another order, from another socket, or not at all) and dnsmasq.

#include "cli/dns_proxy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/endpoint.hpp"
#include "cli/testing/udp_peers.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::bytes_of;
using testing::Datagram;
using testing::RunningForwarder;
using testing::UdpPeer;

// Rebuilds the debug line that the forwarder writes for a dropped or failed query, so the tests
// can look it up by its full text.
std::string forward_line(const tavik_base::SocketAddr& client, const tavik_base::SocketAddr& upstream,
                         std::string_view why) {
    return fmt::format("DNS forward {} → {}: {}", client, upstream, why);
}

// Answers each query with "answer to " and the query.
void answer_each(UdpPeer& self, const Datagram& d) {
    // Repeating the query in the answer lets a test see which query a client's reply belongs to.
    Bytes reply = bytes_of("answer to ");
    reply.insert(reply.end(), d.bytes.begin(), d.bytes.end());
    self.reply(d, reply);
}

TEST(DnsProxy, ListensOnLoopbackPort53ByDefault) {
    EXPECT_EQ(dns_proxy::default_listen_addr().to_string(), "127.0.0.1:53");
}

TEST(DnsProxy, LogsWhereItListensAndForWhichUpstream) {
    UdpPeer upstream(answer_each);
    RunningForwarder fwd(upstream.address());
    auto lines = fwd.log().find(fmt::format("DNS proxy listening on {}", fwd.listen()), "tavik_cli::dns_proxy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavik_base::log::Level::Info);
    EXPECT_EQ(lines[0].field("upstream"), upstream.address().to_string());
}

TEST(DnsProxy, TwoClientsAtOnceEachGetTheirOwnAnswer) {
    // Holds the first query until the second is in, then answers the second first.
    std::mutex mu;
    // Declared before `upstream`, like the mutex, so both outlive the peer whose handler captures
    // them by reference.
    std::vector<Datagram> held;
    UdpPeer upstream([&](UdpPeer& self, const Datagram& d) {
        std::lock_guard lock(mu);
        held.push_back(d);
        if (held.size() == 2) {
            // The reversed order matters: a forwarder that matched replies to clients by order of
            // arrival would give A the answer meant for B.
            answer_each(self, held[1]);
            answer_each(self, held[0]);
        }
    });
    RunningForwarder fwd(upstream.address());
    UdpPeer a, b;
    a.send_to(fwd.listen(), bytes_of("query A"));
    // Makes sure that query A is held[0] before B is sent.
    ASSERT_TRUE(upstream.wait_count(1));
    b.send_to(fwd.listen(), bytes_of("query B"));
    ASSERT_TRUE(a.wait_count(1));
    ASSERT_TRUE(b.wait_count(1));
    EXPECT_EQ(a.received()[0].bytes, bytes_of("answer to query A"));
    EXPECT_EQ(b.received()[0].bytes, bytes_of("answer to query B"));
    // Each query came from a socket of its own.
    auto got = upstream.received();
    ASSERT_EQ(got.size(), 2u);
    // The first query is still unanswered when the second is forwarded, so both sockets are open
    // at the same time and cannot share a port.
    EXPECT_NE(got[0].sender(), got[1].sender());
    // Leaves time for a stray second reply to arrive before the counts are checked again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 1u);
}

// Both directions carry 5000 bytes, so 904 are lost from the query and 904 from the reply.
TEST(DnsProxy, LongDatagramsAreCutTo4096Bytes) {
    Bytes big_reply(5000);
    // The cast keeps the low byte, so the content changes with the position: i = 40 gives 280,
    // stored as 24. The query uses the factor 13, which keeps the two contents apart.
    for (std::size_t i = 0; i < big_reply.size(); ++i) big_reply[i] = static_cast<std::uint8_t>(i * 7);
    UdpPeer upstream([&](UdpPeer& self, const Datagram& d) { self.reply(d, big_reply); });
    RunningForwarder fwd(upstream.address());
    Bytes query(5000);
    for (std::size_t i = 0; i < query.size(); ++i) query[i] = static_cast<std::uint8_t>(i * 13);
    UdpPeer client;
    client.send_to(fwd.listen(), query);
    ASSERT_TRUE(client.wait_count(1));
    // One datagram only: the bytes beyond the limit are lost, not sent on as a second one.
    ASSERT_EQ(upstream.count(), 1u);
    EXPECT_EQ(upstream.received()[0].bytes, Bytes(query.begin(), query.begin() + 4096));
    EXPECT_EQ(client.received()[0].bytes, Bytes(big_reply.begin(), big_reply.begin() + 4096));
}

TEST(DnsProxy, EmptyQueryIsForwardedAndAnswered) {
    // Answers "empty" only if the query arrived with no bytes. Any other query gets an empty
    // reply, which fails the last check.
    UdpPeer upstream([](UdpPeer& self, const Datagram& d) { self.reply(d, d.bytes.empty() ? bytes_of("empty") : Bytes{}); });
    RunningForwarder fwd(upstream.address());
    UdpPeer client;
    client.send_to(fwd.listen(), Bytes{});
    ASSERT_TRUE(client.wait_count(1));
    EXPECT_TRUE(upstream.received()[0].bytes.empty());
    EXPECT_EQ(client.received()[0].bytes, bytes_of("empty"));
}

// A receive of 0 bytes without an error is a complete UDP datagram, not the end of a stream, so it
// has to reach the client as a reply.
TEST(DnsProxy, EmptyReplyIsRelayed) {
    UdpPeer upstream([](UdpPeer& self, const Datagram& d) { self.reply(d, Bytes{}); });
    RunningForwarder fwd(upstream.address());
    UdpPeer client;
    client.send_to(fwd.listen(), bytes_of("q"));
    ASSERT_TRUE(client.wait_count(1));
    EXPECT_TRUE(client.received()[0].bytes.empty());
}

TEST(DnsProxy, OnlyTheUpstreamsDatagramIsTakenAsTheReply) {
    UdpPeer stranger;
    UdpPeer upstream([&](UdpPeer& self, const Datagram& d) {
        // The forwarding socket hears from someone else first; it must not take that as the answer.
        Datagram to = d;
        // Goes to the forwarding socket's address, but from the stranger's own socket; the
        // connected forwarding socket does not accept that source.
        stranger.reply(to, bytes_of("forged"));
        // Gives the forged datagram time to arrive first, so an unconnected socket would have
        // taken it as the reply.
        std::this_thread::sleep_for(50ms);
        self.reply(d, bytes_of("genuine"));
    });
    RunningForwarder fwd(upstream.address());
    UdpPeer client;
    client.send_to(fwd.listen(), bytes_of("q"));
    ASSERT_TRUE(client.wait_count(1));
    EXPECT_EQ(client.received()[0].bytes, bytes_of("genuine"));
    // A second datagram to the client would show that both replies had been relayed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.count(), 1u);
}

TEST(DnsProxy, ForwardsToAnIpv6Upstream) {
    if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    UdpPeer upstream(answer_each, /*ipv6=*/true);
    // The forwarding socket takes its family from this address; one opened as IPv4 could not
    // connect to it.
    RunningForwarder fwd(upstream.address());
    UdpPeer client;
    client.send_to(fwd.listen(), bytes_of("v6?"));
    ASSERT_TRUE(client.wait_count(1));
    EXPECT_EQ(client.received()[0].bytes, bytes_of("answer to v6?"));
}

TEST(DnsProxy, UpstreamRefusalDropsTheQueryWithItsDebugLine) {
    // A port nobody listens on: the connected forwarding socket hears the port-unreachable notice.
    const tavik_base::SocketAddr closed{tavik_base::Ipv4Addr{{127, 0, 0, 1}}, testing::free_udp_port()};
    RunningForwarder fwd(closed);
    UdpPeer client;
    client.send_to(fwd.listen(), bytes_of("q"));
    // The line ends with the step's context alone, since message() leaves out the system's error
    // text beneath it.
    const auto line = forward_line(client.address(), closed, "upstream recv");
    ASSERT_TRUE(fwd.wait_for_log(line));
    auto lines = fwd.log().find(line, "tavik_cli::dns_proxy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavik_base::log::Level::Debug);
    EXPECT_EQ(client.count(), 0u);
}

TEST(DnsProxy, PortTakenLogsTheErrorLineAndTheTaskEnds) {
    UdpPeer taken;  // holds 127.0.0.1:P
    UdpPeer upstream(answer_each);
    tavik_base::log::CaptureSink log(tavik_base::log::LevelFilter::Debug);
    auto rt = std::move(tavik_base::Runtime::create(2)).value();

    // Returns because the bind fails before the serving loop starts; with a free port this call
    // would block for ever.
    auto direct = rt->block_on(dns_proxy::run(upstream.address(), taken.address()));
    ASSERT_FALSE(direct);
    const std::string context = fmt::format("bind {} (need admin? port already in use?)", taken.address());
    // The chain runs from the outermost context to the cause; 98 is Linux's number for an address
    // already in use.
    EXPECT_EQ(direct.error().chain(), (std::vector<std::string>{context, "Address already in use (os error 98)"}));

    // Spawned as joinable so that the test can wait for the task's end and then find its error
    // line already logged.
    auto handle = tavik_base::spawn_joinable(rt->executor(), dns_proxy::task(upstream.address(), taken.address()));
    rt->block_on(handle.join());
    auto lines = log.find("DNS proxy failed: " + context, "tavik_cli");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavik_base::log::Level::Error);
    // The listening line is logged only after a successful bind.
    EXPECT_TRUE(log.find(fmt::format("DNS proxy listening on {}", taken.address())).empty());
}

// Unanswered queries keep their places for at most kReplyWait, so filling the bound, sending the
// extra queries and releasing the answers all have to fit into about 5 seconds.
TEST(DnsProxy, QueriesBeyondTheBoundAreDroppedAndPlacesComeBack) {
    // Holds every answer until the test opens the gate.
    std::mutex mu;
    bool open = false;
    UdpPeer upstream([&](UdpPeer& self, const Datagram& d) {
        // The lock guards `open`, which the test's own thread changes later. Until then a query is
        // recorded by the peer but gets no answer.
        std::unique_lock lock(mu);
        if (open) answer_each(self, d);
    });
    RunningForwarder fwd(upstream.address());
    UdpPeer client;
    const std::size_t bound = dns_proxy::kMaxQueriesInFlight;
    for (std::size_t i = 0; i < bound; ++i) {
        client.send_to(fwd.listen(), bytes_of(fmt::format("q{}", i)));
        // True for i = 31, 63 and so on up to 255, where it waits for 32, 64 and finally 256
        // queries. So no more than 32 are on their way at once, and none is lost to a full socket
        // queue.
        if (i % 32 == 31) {
            ASSERT_TRUE(upstream.wait_count(i + 1)) << i;  // keeps the listener's queue short
        }
    }
    ASSERT_TRUE(upstream.wait_count(bound));

    const std::size_t extra = 40;
    for (std::size_t i = 0; i < extra; ++i) client.send_to(fwd.listen(), bytes_of(fmt::format("x{}", i)));
    const auto dropped = forward_line(client.address(), upstream.address(), "too many queries in flight");
    // All 256 places are taken, so each of the 40 extra queries has to leave its own drop line.
    ASSERT_TRUE(fwd.wait_for_log(dropped, extra));
    std::this_thread::sleep_for(100ms);
    // Still 256 after the pause: none of the extra queries reached the upstream.
    EXPECT_EQ(upstream.count(), bound);
    EXPECT_EQ(fwd.log().find(dropped).size(), extra);

    // Answering the held queries ends their tasks; the places they held take new queries again.
    {
        std::lock_guard lock(mu);
        // Opened before the held queries are answered, so that new queries are answered by the
        // handler as soon as places come free.
        open = true;
    }
    // Answers from the recorded datagrams, whose senders are the forwarding sockets still waiting
    // for a reply.
    for (const auto& d : upstream.received()) answer_each(upstream, d);
    ASSERT_TRUE(client.wait_count(bound));
    // A place comes back when its task ends, which can be just after the client has the reply. A
    // query sent at once might still be dropped, so it is repeated until reply number 257 arrives.
    EXPECT_TRUE(testing::eventually([&] {
        client.send_to(fwd.listen(), bytes_of("after"));
        return client.wait_count(bound + 1, 200ms);
    }));
    EXPECT_EQ(client.received().back().bytes, bytes_of("answer to after"));
}

// ---- dnsmasq as the upstream ------------------------------------------------------------------------

// A DNS query for `name` (type A, class IN) with transaction id `id`.
Bytes dns_query(std::uint16_t id, const std::string& name) {
    // The 12-byte DNS header: the id with its high byte first, flags asking for recursion, a count
    // of one question, and zero for the three other counts.
    Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // Writes each label with its length in front. For "a.tavik.test" (12 characters) `start` is 0,
    // 2 and 8, giving 1 "a", 5 "tavik" and 4 "test"; then it is 13 and the loop ends. The name is
    // expected to be non-empty and without a trailing dot.
    while (start <= name.size()) {
        // After the last dot find() returns npos, which min() turns into the end of the name.
        const std::size_t dot = std::min(name.find('.', start), name.size());
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // A label of length zero ends the name.
    q.push_back(0);
    q.insert(q.end(), {0, 1, 0, 1});
    return q;
}

// Finds the bytes at any offset, so the tests can look for an address in a reply without parsing
// DNS records.
bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// With equal ids the replies can be told apart only by the socket they arrive on, which is how the
// forwarder separates them.
TEST(DnsProxy, RealResolverAnswersTwoClientsWithTheSameTransactionId) {
    if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    const auto port = testing::free_udp_port();
    // The two --address entries give each name a fixed, different address, and --no-resolv keeps
    // dnsmasq from reading other upstream servers from the system's resolver file.
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-daemon",
                                     "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", fmt::format("--port={}", port), "--pid-file=",
                                     "--address=/a.tavik.test/192.0.2.7", "--address=/b.tavik.test/192.0.2.8"};
    if (::geteuid() == 0) argv.push_back("--user=root");  // stays who it is: nothing to drop to in a test
    tavik_transport::testing::Process dnsmasq(argv);
    const tavik_base::SocketAddr upstream{tavik_base::Ipv4Addr{{127, 0, 0, 1}}, port};
    // dnsmasq prints nothing on standard output; ask it directly until it answers.
    UdpPeer probe;
    // Queries sent before dnsmasq has bound its port are lost, so the probe repeats them. Its late
    // replies go to the probe's own socket and cannot disturb the counts of `a` and `b`.
    ASSERT_TRUE(testing::eventually([&] {
        probe.send_to(upstream, dns_query(1, "a.tavik.test"));
        return probe.wait_count(1, 100ms);
    }));

    RunningForwarder fwd(upstream);
    UdpPeer a, b;
    a.send_to(fwd.listen(), dns_query(0x4242, "a.tavik.test"));
    b.send_to(fwd.listen(), dns_query(0x4242, "b.tavik.test"));
    ASSERT_TRUE(a.wait_count(1));
    ASSERT_TRUE(b.wait_count(1));
    const Bytes ra = a.received()[0].bytes;
    const Bytes rb = b.received()[0].bytes;
    // At least a full header, so the two id bytes below can be indexed.
    ASSERT_GE(ra.size(), 12u);
    EXPECT_EQ(ra[0], 0x42);
    EXPECT_EQ(ra[1], 0x42);
    // Each reply must hold its own name's address and not the other's, so swapped replies would
    // fail here.
    EXPECT_TRUE(contains(ra, {192, 0, 2, 7}));
    EXPECT_FALSE(contains(ra, {192, 0, 2, 8}));
    EXPECT_TRUE(contains(rb, {192, 0, 2, 8}));
    EXPECT_FALSE(contains(rb, {192, 0, 2, 7}));
}

}  // namespace
}  // namespace tavik_cli
