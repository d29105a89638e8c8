// The probe's QUIC dialer against a real QUIC server on loopback (gtlsserver, ngtcp2's example server on
// GnuTLS) with throwaway certificates, and against a UDP port that never answers.

#include "transport/quic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_transport {
namespace {

namespace asio = boost::asio;
using namespace tavik_transport::testing;
using QuicResult = TransportResult<std::unique_ptr<quic::QuicConnection>>;

// gtlsserver speaks HTTP/3 only and refuses a client that does not offer "h3", so the handshakes that must
// succeed offer it; everything else is the profile's.
tls_config::SharedTlsClientConfig h3_config(std::shared_ptr<const tls_config::ServerCertVerifier> verifier) {
    // The verifier is the caller's choice, so a test can change how the certificate is judged
    // while the offered suites and groups stay the same.
    return std::make_shared<const tls_config::TlsClientConfig>(tls_config::chrome_provider(), std::move(verifier),
                                                               std::vector<std::string>{"h3"});
}

class QuicDial : public ::testing::Test {
  protected:
    // Sets no limit, so it suits only dials that end by themselves: a server that answers, or a
    // name refused early. Against a silent port it would never return; use dial_for there.
    QuicResult dial(const tavik_base::SocketAddr& addr, tls_config::SharedTlsClientConfig tls,
                    std::string name = "localhost") {
        return run_io(ioc_, quic::connect(addr, std::move(name), quic::make_client_config(tls)));
    }

    // Dials `addr`, giving up after `limit`; none when the dial was given up.
    std::optional<QuicResult> dial_for(const tavik_base::SocketAddr& addr, tls_config::SharedTlsClientConfig tls,
                                       std::string name, std::chrono::milliseconds limit) {
        using namespace asio::experimental::awaitable_operators;
        auto config = quic::make_client_config(tls);
        // The coroutine reads its captures through the closure object, and they refer to locals of
        // this function. Keep the closure a named local: a temporary would be gone before run_io
        // resumes the coroutine.
        auto race = [&]() -> asio::awaitable<std::optional<QuicResult>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            // Whichever side finishes first cancels the other, and the operator waits for both to
            // end before it yields. A dial that fails returns its error as a value, so it also
            // wins the race with index 0; only the timer leads to nullopt.
            auto r = co_await (quic::connect(addr, name, config) || timer.async_wait(asio::use_awaitable));
            if (r.index() == 0) co_return std::move(std::get<0>(r));
            co_return std::nullopt;
        };
        // run_io returns once the context has no work left: an abandoned dial leaves nothing behind.
        return run_io(ioc_, race());
    }

    // Declared first and so destroyed last. Connections are locals of the test bodies, so their
    // sockets are gone before the context is.
    asio::io_context ioc_;
    TempDir dir_;
    KeyPtr key_ = generate_key(KeyKind::EcP256);
};

TEST_F(QuicDial, AnyCertificateCompletesTheHandshakeAndAStreamOpens) {
    const CertSpec expired = expired_cert(), other_name = other_name_cert();
    struct Case {
        const char* what;
        CertSpec spec;
        bool ipv6;
    } cases[] = {
        {"certificate for another name", other_name, false},
        {"expired certificate", expired, false},
        {"IPv6 relay", other_name, true},
    };
    // Numbers the certificates q0, q1 and q2, since all cases write to the one directory of the
    // fixture.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestCert cert = make_cert(dir_, "q" + std::to_string(n++), key_.get(), c.spec);
        QuicServer server(cert, c.ipv6);
        auto conn = dial(server.address(), h3_config(std::make_shared<tls_config::InsecureVerifier>()));
        ASSERT_TRUE(conn) << conn.error().to_string();
        EXPECT_EQ((*conn)->remote_addr(), server.address());
        EXPECT_EQ((*conn)->transport_type(), TransportType::Quic);
        // The endpoint is bound to the wildcard of the relay's own family.
        auto local = (*conn)->local_addr();
        ASSERT_TRUE(local);
        EXPECT_EQ(local->ip.is_v4(), !c.ipv6);
        EXPECT_NE(local->port, 0);

        // The first close finishes only the stream and leaves the connection object in place,
        // which is why a second call can still be made and reports the stream as closed.
        auto closed = run_io(ioc_, (*conn)->close());
        EXPECT_TRUE(closed) << closed.error().to_string();
        auto again = run_io(ioc_, (*conn)->close());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), TransportError::connection_failed("closed stream"));
        // Destroys the connection here rather than at the end of the scope, so that drain runs
        // after the destructor has queued its work and while this case's server still exists.
        conn->reset();
        drain(ioc_);
    }
}

TEST_F(QuicDial, ThePinnedVerifierDecidesOverQuicToo) {
    TestCert cert = make_cert(dir_, "pinned", key_.get());
    QuicServer server(cert);
    auto accepted = dial(server.address(), h3_config(std::make_shared<tls_config::PinnedCertVerifier>(cert.pin)));
    EXPECT_TRUE(accepted) << accepted.error().to_string();

    tls_config::CertHash wrong = cert.pin;
    // Flipping one bit always yields a different hash (0x00 becomes 0x80, 0xFF becomes 0x7F),
    // whereas assigning a fixed byte could happen to match the real pin.
    wrong[31] ^= 0x80;
    auto refused = dial(server.address(), h3_config(std::make_shared<tls_config::PinnedCertVerifier>(wrong)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransportError::quic("invalid peer certificate: certificate does not match pinned hash"));
}

TEST_F(QuicDial, TheProbesConfigurationOffersH2ThenHttp1AndNothingElse) {
    TestCert cert = make_cert(dir_, "alpn", key_.get());
    QuicServer server(cert);
    auto refused = dial(server.address(), tls_config::client_tls_config_insecure());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TransportError::Kind::Quic);
    // Alert 120 is TLS's no_application_protocol: the server knows only h3 and finds nothing in
    // common with the list offered. Checking the number shows that the refusal is about ALPN and
    // not the certificate.
    EXPECT_NE(refused.error().to_string().find("TLS alert 120"), std::string::npos) << refused.error().to_string();
}

// The ClientHello inside the Initial packets, decrypted by an independent implementation: the TLS profile
// as far as QUIC and GnuTLS allow.
TEST_F(QuicDial, TheClientHelloFollowsTheTlsProfile) {
    // The server name follows the name dialled, not the address: an IP address text sends none,
    // while localhost is sent even when the address is IPv6.
    struct Case {
        const char* name;
        bool ipv6;
        std::optional<std::string> sni;
    } cases[] = {{"localhost", false, "localhost"}, {"127.0.0.1", false, std::nullopt}, {"localhost", true, "localhost"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ipv6 ? " over IPv6" : ""));
        std::vector<std::string> argv = {"/usr/bin/python3", testdata_file("quic_initial_capture.py")};
        if (c.ipv6) argv.push_back("--ipv6");
        Process capture(argv);
        // The script reports its port once it has one, so the dial has to wait for this line. The
        // number starts after the five characters of the prefix.
        auto port_line = capture.wait_for_line("PORT ");
        ASSERT_TRUE(port_line);
        tavik_base::SocketAddr addr =
            c.ipv6 ? *tavik_base::SocketAddr::parse("[::1]:" + port_line->substr(5))
                   : loopback(static_cast<std::uint16_t>(std::stoi(port_line->substr(5))));
        // The script only listens, so the dial has to run into the limit. An early failure would
        // also fail this check, because the optional would then hold an error result.
        EXPECT_FALSE(dial_for(addr, tls_config::client_tls_config_insecure(), c.name, std::chrono::milliseconds(800)));
        auto line = capture.wait_for_line("CRYPTO ");
        ASSERT_TRUE(line);
        // QUIC carries handshake messages in CRYPTO frames without a TLS record around them, but
        // the parser takes a record. This is its five-byte header: type 22 (handshake), version
        // bytes 3 and 1, and a length filled in below.
        std::vector<std::uint8_t> record = {22, 3, 1, 0, 0};
        // Hex digits start at index 7, after the prefix, two to a byte. For "CRYPTO 0100" the loop
        // takes 01 at 7 and 00 at 9, then stops; an odd last character would be ignored.
        for (std::size_t i = 7; i + 1 < line->size(); i += 2) {
            record.push_back(static_cast<std::uint8_t>(std::stoi(line->substr(i, 2), nullptr, 16)));
        }
        // The length excludes the header and is big-endian: a body of 300 bytes gives 1 and 44.
        const std::size_t body = record.size() - 5;
        record[3] = static_cast<std::uint8_t>(body >> 8);
        record[4] = static_cast<std::uint8_t>(body);
        auto hello = parse_client_hello(record);
        ASSERT_TRUE(hello);
        // Comparing whole vectors checks order as well as content, so an added, missing or moved
        // entry fails here and in the lists below.
        EXPECT_EQ(hello->cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
        EXPECT_EQ(hello->versions, (std::vector<std::uint16_t>{0x0304}));
        EXPECT_EQ(hello->groups, (std::vector<std::uint16_t>{0x001D, 0x0017, 0x0018}));
        EXPECT_EQ(hello->signature_schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                                                        0x0804, 0x0601, 0x0501, 0x0401}));
        EXPECT_EQ(hello->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
        EXPECT_EQ(hello->sni, c.sni);
    }
}

TEST_F(QuicDial, AServerThatDoesNotAnswerKeepsTheDialWaitingUntilTheCallerGivesUp) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
        SilentUdpPort silent(ipv6);
        auto outcome = dial_for(silent.address(), tls_config::client_tls_config_insecure(), "localhost",
                                std::chrono::milliseconds(1500));
        EXPECT_FALSE(outcome) << "the dial ended by itself";
        // No waiting is needed: the dial has already had its full 1500 ms to send.
        EXPECT_TRUE(silent.received(std::chrono::milliseconds(0))) << "no Initial packet reached the port";
    }
}

// The spaces make this neither a DNS name nor an IP address. The refusal must come before anything
// is sent, so the port stays silent and the dial ends without a limit.
TEST_F(QuicDial, RefusedServerNamesAreQuicErrors) {
    SilentUdpPort silent;
    auto r = dial(silent.address(), tls_config::client_tls_config_insecure(), "not a name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::quic("invalid server name: not a name"));
    EXPECT_FALSE(silent.received(std::chrono::milliseconds(0)));
}

TEST(QuicConfig, AConfigurationWithoutQuicsInitialSuiteStopsTheProcess) {
    auto insecure = tls_config::client_tls_config_insecure();
    // Works on a provider of its own, so erasing the suite leaves the shared configuration as it
    // was.
    auto provider = std::make_shared<tls_config::CryptoProvider>(insecure->provider());
    std::erase_if(provider->cipher_suites, [](const tls_config::CipherSuite& s) { return s.id == 0x1301; });
    auto crippled = std::make_shared<const tls_config::TlsClientConfig>(provider, insecure->shared_verifier(),
                                                                        insecure->alpn_protocols());
    // The call runs in a child process, whose error output must contain this text; the test
    // process itself goes on.
    EXPECT_DEATH(quic::make_client_config(crippled), "failed to create QUIC client config");
}

}  // namespace
}  // namespace tavik_transport
