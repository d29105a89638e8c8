// The probe's TLS dialer against real peers on loopback: openssl s_server with throwaway certificates, a
// closed port, ports that accept but speak no TLS, and an OpenSSL server in a thread that watches how the
// client closes.

#include "transport/tls.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_transport {
namespace {

using namespace tavik_transport::testing;
using TlsResult = TransportResult<std::unique_ptr<tls::TlsConnection>>;

// Dials loopback peers through tls::connect and checks which step a failure is blamed on: a
// refused TCP connect is a connection failure, while all that goes wrong after it is a TLS error.
// Each test starts a peer, calls dial(), which runs the coroutine to its end on the fixture's
// io_context, and inspects the result. The configuration accepts any certificate, so no outcome
// here hangs on a pin. The last test looks from the server's side instead and uses atomics to
// order the two threads. Peers must outlive the connections made to them, so they are declared
// first.
class TlsDial : public ::testing::Test {
  protected:
    // run_io returns the coroutine's result, so the dial is over when this returns and a temporary
    // address passed as addr lives long enough.
    TlsResult dial(const tavik_base::SocketAddr& addr, std::string name = "localhost") {
        return run_io(ioc_, tls::connect(addr, std::move(name), tls_config::client_tls_config_insecure()));
    }

    // Dials and closes run on this one context. Connections are locals of the test bodies and so
    // are destroyed before it.
    boost::asio::io_context ioc_;
    TempDir dir_;
    KeyPtr key_ = generate_key(KeyKind::EcP256);
};

TEST_F(TlsDial, TheInsecureConfigurationAcceptsAnyCertificate) {
    const CertSpec expired = expired_cert(), other_name = other_name_cert();
    struct Case {
        const char* what;
        CertSpec spec;
        std::vector<std::string> server_args;
    } cases[] = {
        {"self-signed certificate for another name", other_name, {}},
        {"expired certificate", expired, {}},
        {"TLS 1.2-only server", other_name, {"-tls1_2"}},
    };
    // Numbers the certificate files t0, t1 and t2, so that the cases do not share a name in the
    // one directory.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestCert cert = make_cert(dir_, "t" + std::to_string(n++), key_.get(), c.spec);
        OpensslServer server(cert, c.server_args);
        auto conn = dial(server.address());
        ASSERT_TRUE(conn) << conn.error().to_string();
        EXPECT_EQ((*conn)->remote_addr(), server.address());
        EXPECT_EQ((*conn)->transport_type(), TransportType::Tls);
        // The server is still running here: it was declared before the connection and is destroyed
        // after it.
        auto closed = run_io(ioc_, (*conn)->close());
        EXPECT_TRUE(closed) << closed.error().to_string();
    }
}

TEST_F(TlsDial, AClosedPortIsAConnectionFailure) {
    tavik_base::SocketAddr closed;
    // Holding the bound descriptor during the dial keeps another process from taking the port and
    // answering on it.
    const int fd = bind_loopback(SOCK_STREAM, false, 0, &closed);
    ASSERT_GE(fd, 0);
    auto r = dial(closed);
    ::close(fd);
    // The descriptor is closed before this check, because a failing ASSERT leaves the test at
    // once.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::connection_failed("Connection refused"));
    EXPECT_EQ(r.error().to_string(), "connection failed: Connection refused");
}

TEST_F(TlsDial, APortThatSpeaksNoTlsIsATlsFailure) {
    // In both cases the TCP connect succeeds, so the failure must come from the handshake: the
    // banner's first byte, 'S' (0x53), is no TLS record type, and the other peer ends the stream
    // before any answer.
    struct Case {
        const char* what;
        std::function<void(int)> serve;
    } cases[] = {
        {"a plain-text banner", [](int fd) { (void)!::write(fd, "SSH-2.0-OpenSSH_9.2\r\n", 21); }},
        {"a close at once", [](int) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpListener listener(c.serve);
        auto r = dial(listener.address());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TransportError::Kind::Tls) << r.error().to_string();
        // Only the prefix is fixed. The rest is the TLS library's wording and differs between the
        // two cases.
        EXPECT_TRUE(r.error().to_string().starts_with("TLS error: ")) << r.error().to_string();
    }
}

TEST_F(TlsDial, AServerNameThatIsNeitherADnsNameNorAnAddressIsRefusedAfterConnecting) {
    TcpListener listener([](int) {});
    auto r = dial(listener.address(), "not a name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::tls("invalid dns name"));
    // Shows the order of steps: the name is judged only once the TCP connection exists, so a bad
    // name still reaches the peer as a connection.
    EXPECT_TRUE(listener.accepted());
}

// close() sends the close notification and shuts the TCP sending direction: the server reads the
// notification and then the end of the stream while the client still holds its socket.
TEST_F(TlsDial, CloseSendsTheCloseNotificationAndEndsTheSendingDirection) {
    TestCert cert = make_cert(dir_, "close", key_.get());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), cert.cert_path.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key_path.c_str(), SSL_FILETYPE_PEM), 1);
    // -1 means not reported yet; SSL_get_error never returns it.
    std::atomic<int> read_error{-1};
    // recv also returns -1 on failure, so a failed read looks like no report: the wait below runs
    // to its limit and the final comparison with 0 fails.
    std::atomic<long> after_notify{-1};
    std::atomic<bool> client_holds_socket{true};
    std::atomic<bool> end_seen_while_held{false};
    {
        // The handler uses the context and the atomics by reference, so the listener is declared
        // after them and in a block of its own, which ends it before the results are checked.
        TcpListener listener([&](int fd) {
            SSL* ssl = SSL_new(ctx.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buf[16];
                // Blocks until the client sends something. A close notification makes it return 0,
                // which SSL_get_error then reports as SSL_ERROR_ZERO_RETURN.
                int n = SSL_read(ssl, buf, sizeof buf);
                read_error = SSL_get_error(ssl, n);
                // Reads the socket beneath TLS: 0 means the client has ended its sending
                // direction. With the notification alone, this would block until the client let go
                // of its socket.
                const long n_after = static_cast<long>(::recv(fd, buf, sizeof buf, 0));
                end_seen_while_held = client_holds_socket.load();
                // Stored last, because the main thread waits for this value and then clears
                // client_holds_socket. Stored any earlier, the flag could be cleared before the
                // line above reads it.
                after_notify = n_after;
            }
            // SSL_set_fd does not hand over the descriptor, so this frees the session without
            // closing the socket.
            SSL_free(ssl);
            ERR_clear_error();
        });
        auto conn = dial(listener.address());
        ASSERT_TRUE(conn) << conn.error().to_string();
        auto closed = run_io(ioc_, (*conn)->close());
        EXPECT_TRUE(closed) << closed.error().to_string();
        // Leave the socket open until the server has looked.
        for (int i = 0; i < 500 && after_notify == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above waits at most 500 times 10 ms, about 5 seconds. The flag falls before
        // conn leaves its scope and releases the socket, so an end of stream caused only by that
        // release is recorded as not seen while held.
        client_holds_socket = false;
    }
    EXPECT_EQ(read_error, SSL_ERROR_ZERO_RETURN);
    EXPECT_EQ(after_notify, 0);
    EXPECT_TRUE(end_seen_while_held);
}

}  // namespace
}  // namespace tavik_transport
