// The TLS profile against real servers on loopback: openssl s_server for pinning and versions, a capturing
// listener for the ClientHello on the wire, and an OpenSSL server that presents the pinned certificate while
// signing with another key.
//
// A dial goes through websocket::connect. None of these servers speaks WebSocket, so a dial whose TLS
// handshake succeeded ends with a WebSocket error (s_server answers the upgrade with its status page); one
// whose handshake failed ends with a TLS error.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <mutex>

#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"
#include "transport/websocket.hpp"

namespace tavik_transport {
namespace {

using namespace tavik_transport::testing;
using tls_config::CertHash;
using tls_config::SharedTlsClientConfig;

// Dials loopback servers with the pinned and insecure configurations and checks two things: who is
// accepted, and what the client's first message contains. For the first, a server is started with
// a generated certificate, dial() runs the connection attempt to its end, and the kind of the
// resulting error tells how far it got. For the second, a derived fixture replaces the server with
// a listener that records one TLS record and never answers. No dial here is expected to succeed,
// so a test has to look at the error kind and not just at the failure.
class TlsPinning : public ::testing::Test {
  protected:
    // The host supplies only the name used for TLS and the upgrade; the connection itself goes to
    // addr. That lets a loopback server be dialled as "relay.example".
    TransportResult<std::unique_ptr<websocket::WsConnection>> dial(const tavik_base::SocketAddr& addr,
                                                                   SharedTlsClientConfig config,
                                                                   std::string host = "relay.example") {
        auto r = run_io(ioc_, websocket::connect(addr, std::move(host), std::move(config), std::nullopt));
        return r;
    }

    // TLS passed when the dial failed only at the WebSocket step.
    void expect_tls_passed(const TransportResult<std::unique_ptr<websocket::WsConnection>>& r) {
        // A dial that succeeds is a failure here too, as it has no error to inspect. ASSERT leaves
        // only this helper, so the calling test goes on.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TransportError::Kind::WebSocket) << r.error().to_string();
    }

    boost::asio::io_context ioc_;
    TempDir dir_;
    // Made anew for each test, as the test framework builds a fresh fixture every time.
    KeyPtr ec_key_ = generate_key(KeyKind::EcP256);
};

TEST_F(TlsPinning, PinDecidesRegardlessOfExpiryNameAndVersion) {
    const CertSpec expired = expired_cert(), other_name = other_name_cert();
    struct Case {
        const char* what;
        CertSpec spec;
        std::vector<std::string> server_args;
    } cases[] = {
        {"valid certificate", {}, {}},
        {"expired certificate", expired, {}},
        {"certificate for another name", other_name, {}},
        {"TLS 1.2-only server", {}, {"-tls1_2"}},
        {"TLS 1.3-only server", {}, {"-tls1_3"}},
    };
    // Gives each case its own certificate files in the shared directory: c0, c1 and so on.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestCert cert = make_cert(dir_, "c" + std::to_string(n++), ec_key_.get(), c.spec);
        OpensslServer server(cert, c.server_args);
        expect_tls_passed(dial(server.address(), tls_config::client_tls_config_pinned_http1_only(cert.pin)));

        CertHash wrong = cert.pin;
        // Flipping the lowest bit of the first byte yields a pin that differs from the right one
        // whatever the certificate is: 0xba becomes 0xbb, 0xbb becomes 0xba.
        wrong[0] ^= 1;
        auto refused = dial(server.address(), tls_config::client_tls_config_pinned_http1_only(wrong));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), TransportError::Kind::Tls);
        // The kind alone would also fit a broken handshake. Finding the verifier's own text shows
        // that the pin was the reason and that the refusal reaches the caller through the
        // handshake error.
        EXPECT_NE(refused.error().to_string().find("certificate does not match pinned hash"),
                  std::string::npos)
            << refused.error().to_string();
    }
}

TEST_F(TlsPinning, RsaCertificateOverTls12UsesTheRsaSuites) {
    KeyPtr rsa = generate_key(KeyKind::Rsa2048);
    TestCert cert = make_cert(dir_, "rsa", rsa.get());
    // Held to TLS 1.2 because there the cipher suite also fixes the type of the certificate's key.
    // A TLS 1.3 suite does not, so it would not show that the RSA suites work.
    OpensslServer server(cert, {"-tls1_2"});
    expect_tls_passed(dial(server.address(), tls_config::client_tls_config_pinned(cert.pin)));
}

TEST_F(TlsPinning, InsecureConfigAcceptsAnyCertificate) {
    // Wrong in every respect the verifier could look at: no DNS names, a common name other than
    // the one dialled, and a validity that ran from 48 to 24 hours ago.
    CertSpec odd{.common_name = "nobody",
                 .dns_names = {},
                 .valid_from = -std::chrono::hours(48),
                 .valid_until = -std::chrono::hours(24)};
    TestCert cert = make_cert(dir_, "odd", ec_key_.get(), odd);
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        OpensslServer server(cert, {version});
        expect_tls_passed(dial(server.address(), tls_config::client_tls_config_insecure(), "localhost"));
    }
}

TEST_F(TlsPinning, PinnedCertificateWithoutItsPrivateKeyIsRefused) {
    // Of the same kind as the certificate's key, so the signature has the expected type and only
    // its value is wrong.
    KeyPtr other_key = generate_key(KeyKind::EcP256);
    TestCert cert = make_cert(dir_, "pinned", ec_key_.get());
    // Each version is tried because the server proves possession of its key in different messages:
    // in TLS 1.2 by signing the key exchange, in TLS 1.3 by a separate CertificateVerify.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        {
            // Control: the same server holding the right key passes.
            ForgedKeyServer genuine(cert, ec_key_.get(), ec_key_.get(), version);
            expect_tls_passed(
                dial(genuine.address(), tls_config::client_tls_config_pinned_http1_only(cert.pin)));
        }
        // Presents the pinned certificate but signs with other_key. A certificate is sent to
        // anyone who connects, so a matching pin proves nothing unless the signature is checked as
        // well.
        ForgedKeyServer forged(cert, ec_key_.get(), other_key.get(), version);
        auto r = dial(forged.address(), tls_config::client_tls_config_pinned_http1_only(cert.pin));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TransportError::Kind::Tls) << r.error().to_string();
        // The pin matches here, so its refusal text must be absent: the handshake has to fail on
        // the signature.
        EXPECT_EQ(r.error().to_string().find("pinned hash"), std::string::npos) << r.error().to_string();
    }
}

// ---------------------------------------------------------------------------------------------------------
// The ClientHello as it leaves the client.

class ClientHelloOnTheWire : public TlsPinning {
  protected:
    // Returns the first message a dial with this configuration and host sends. The dial must fail
    // with a TLS error, since the listener reads one record and then drops the connection without
    // a reply.
    ClientHello capture(SharedTlsClientConfig config, std::string host) {
        std::mutex m;
        std::vector<std::uint8_t> record;
        {
            TcpListener listener([&](int fd) {
                // Reads into a local first, so the mutex is not held while the read blocks.
                auto r = read_tls_record(fd);
                std::lock_guard lock(m);
                record = std::move(r);
            });
            auto r = dial(listener.address(), std::move(config), std::move(host));
            EXPECT_FALSE(r);
            EXPECT_EQ(r.error().kind(), TransportError::Kind::Tls);
        }
        // Read without the lock: the listener, whose handler writes the record, went out of scope
        // with the block above.
        auto hello = parse_client_hello(record);
        EXPECT_TRUE(hello) << "no ClientHello captured";
        // ASSERT cannot be used in a function that returns a value, so a missing hello is reported
        // above and an empty one is returned; the caller's comparisons then fail instead of
        // reading an absent value.
        return hello.value_or(ClientHello{});
    }
};

// The order counts as well as the content, here and in the two lists below: they are compared as
// whole vectors, so a swapped pair fails.
const std::vector<std::uint16_t> kSuites = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F,
                                            0xCCA9, 0xCCA8, 0xC02C, 0xC030};
const std::vector<std::uint16_t> kGroups = {0x001D, 0x0017, 0x0018};
const std::vector<std::uint16_t> kSchemes = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                             0x0804, 0x0601, 0x0501, 0x0401};

void expect_profile(const ClientHello& hello) {
    // The library may append the renegotiation signalling value; the real suites are exactly these nine.
    std::vector<std::uint16_t> suites = hello.cipher_suites;
    // Only a value in last place is dropped: ten entries ending in 0x00FF become the nine
    // expected, while the same value anywhere else still fails.
    if (!suites.empty() && suites.back() == 0x00FF) suites.pop_back();
    EXPECT_EQ(suites, kSuites);
    EXPECT_EQ(hello.groups, kGroups);
    EXPECT_EQ(hello.signature_schemes, kSchemes);
    EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
}

TEST_F(ClientHelloOnTheWire, DnsNameHttp1OnlyPinned) {
    // The listener sends no certificate, so the pin is never compared and any value would do.
    auto hello = capture(tls_config::client_tls_config_pinned_http1_only(CertHash{}), "relay.example");
    expect_profile(hello);
    EXPECT_EQ(hello.sni, "relay.example");
    EXPECT_EQ(hello.alpn, (std::vector<std::string>{"http/1.1"}));
}

TEST_F(ClientHelloOnTheWire, IpAddressSendsNoServerName) {
    // The server name extension carries DNS names only, not literal addresses, so both address
    // families must go without it.
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto hello = capture(tls_config::client_tls_config_pinned(CertHash{}), host);
        expect_profile(hello);
        EXPECT_EQ(hello.sni, std::nullopt) << host;
        // Counts the extension itself, type 0, so one that is present but holds no name fails too.
        EXPECT_EQ(std::count(hello.extensions.begin(), hello.extensions.end(), 0x0000), 0) << host;
        EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    }
}

TEST_F(ClientHelloOnTheWire, InsecureOffersH2ThenHttp1) {
    auto hello = capture(tls_config::client_tls_config_insecure(), "localhost");
    expect_profile(hello);
    EXPECT_EQ(hello.sni, "localhost");
    // h2 comes first because the list states the client's preference.
    EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(ClientHelloOnTheWire, NothingCarriesOverFromAnEarlierConnection) {
    // A first full TLS 1.3 handshake with the same configuration object, after which the server hands out
    // session tickets; the next hello must offer no session to resume.
    TestCert cert = make_cert(dir_, "first", ec_key_.get());
    auto config = tls_config::client_tls_config_pinned_http1_only(cert.pin);
    {
        OpensslServer server(cert, {"-tls1_3"});
        // Must pass for the test to mean anything: without a completed handshake there would be no
        // session to carry over. The configuration is passed as a copy of the pointer, so the same
        // object serves the second dial.
        expect_tls_passed(dial(server.address(), config));
    }
    // The same host as in the first dial, so a session remembered under the server's name would be
    // found and offered.
    auto hello = capture(config, "relay.example");
    constexpr std::uint16_t kPreSharedKey = 0x0029;
    // TLS 1.3 offers a session to resume in this extension, so its absence means a fresh
    // handshake.
    EXPECT_EQ(std::count(hello.extensions.begin(), hello.extensions.end(), kPreSharedKey), 0);
}

}  // namespace
}  // namespace tavik_transport
