// probe, keygen and bench through the built tavik-cli: what they print, to which stream, and their exit
// statuses. The probe dials real peers on loopback; keygen's key is checked by an independent X25519.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/testing/run_cli.hpp"
#include "transport/testing/test_peers.hpp"

namespace {

using tavik_cli::testing::Outcome;
using tavik_cli::testing::run;
namespace peers = tavik_transport::testing;

// ---- probe ----------------------------------------------------------------------------------------

TEST(Probe, AnythingButAnIpSocketAddressFailsBeforePrintingAnything) {
    for (const char* relay : {"localhost:443", "relay.example:8443", "127.0.0.1", "[::1]", "::1:443", "1.2.3.4:"}) {
        SCOPED_TRACE(relay);
        const Outcome r = run({"probe", "-r", relay});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: invalid socket address syntax\n");
    }
}

// The whole of standard output, with each dial's line given as a pattern.
void expect_probe_output(const Outcome& r, const std::string& relay, const std::string& tls, const std::string& quic,
                         const std::string& wss) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex shape("Probing relay at " + std::regex_replace(relay, std::regex(R"([.\[\]])"), R"(\$&)") +
                           R"(\.\.\.\n\n  TLS \(TCP\):  )" + tls + R"(\n  QUIC \(UDP\): )" + quic +
                           R"(\n  WSS \(TCP\):  )" + wss + R"(\n\nDone\.\n)");
    EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

const std::string kOk = R"(OK \([0-9]+\.[0-9]ms\))";

class ProbeRelay : public ::testing::Test {
  protected:
    peers::TempDir dir_;
    peers::KeyPtr key_ = peers::generate_key(peers::KeyKind::EcP256);
    // A self-signed certificate for another name than the one the probe asks for.
    peers::TestCert cert_ = peers::make_cert(dir_, "relay", key_.get(), peers::other_name_cert());
};

// TLS and WebSocket on the relay's TCP port, a QUIC server on the same UDP port. The QUIC server speaks
// HTTP/3 only and refuses the probe's ALPN list (h2, http/1.1) after a complete exchange of hellos.
TEST_F(ProbeRelay, ALiveRelay) {
    peers::PythonWsServer ws(dir_, cert_, "echo");
    peers::QuicServer quic(cert_, false, ws.address().port);
    const std::string relay = ws.address().to_string();
    const Outcome r = run({"probe", "-r", relay});
    expect_probe_output(r, relay, kOk,
                        R"(FAILED \(QUIC error: closed by peer: TLS alert 120 \(No supported application )"
                        R"(protocol could be negotiated\)\))",
                        kOk);
    // Two TLS connections asking for "localhost", of which the WebSocket dial went as far as the upgrade.
    EXPECT_EQ(ws.events("SNI", 2), (std::vector<std::string>{"localhost", "localhost"}));
    EXPECT_EQ(ws.events("REQUEST").size(), 1u);
}

TEST_F(ProbeRelay, ZeroTimeoutGivesEveryDialNoTime) {
    peers::PythonWsServer ws(dir_, cert_, "echo");
    peers::QuicServer quic(cert_, false, ws.address().port);
    const std::string relay = ws.address().to_string();
    expect_probe_output(run({"probe", "-r", relay, "--timeout", "0"}), relay, "TIMEOUT", "TIMEOUT", "TIMEOUT");
}

// Nothing listens on TCP and nothing answers on UDP, over IPv4 and IPv6.
TEST(Probe, ADeadPort) {
    for (bool ipv6 : {false, true}) {
        peers::SilentUdpPort silent(ipv6);
        // A bound TCP socket that does not listen, on the same port number: connections are refused.
        const int tcp = peers::bind_loopback(SOCK_STREAM, ipv6, silent.address().port);
        if (tcp < 0) GTEST_SKIP() << "the TCP port of the same number is taken";
        const std::string relay = silent.address().to_string();
        SCOPED_TRACE(relay);
        const Outcome r = run({"probe", "-r", relay, "--timeout", "1"});
        ::close(tcp);
        const std::string refused = R"(FAILED \(connection failed: Connection refused\))";
        expect_probe_output(r, relay, refused, "TIMEOUT", refused);
        EXPECT_TRUE(silent.received(std::chrono::milliseconds(0))) << "the QUIC dial sent nothing";
    }
}

// ---- keygen ---------------------------------------------------------------------------------------

// The X25519 public key of `secret` as python3-cryptography computes it, in hexadecimal.
std::string independent_public_key(const std::string& secret_path) {
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives import serialization as s; "
        "from cryptography.hazmat.primitives.asymmetric import x25519; "
        "print(x25519.X25519PrivateKey.from_private_bytes(open(sys.argv[1], \"rb\").read())"
        ".public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())' '" +
        secret_path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return std::string(buf, n > 0 && buf[n - 1] == '\n' ? n - 1 : n);
}

// `shown_path`: the path as the program prints it.
std::string keygen_output(const std::string& shown_path, const std::string& public_hex) {
    return "Server keypair generated.\n  Secret key: " + shown_path + "\n  Public key: " + public_hex +
           "\n\nDistribute the public key to clients via Backend API.\nKeep the secret key file safe (chmod 600).\n";
}

TEST(Keygen, WritesTheSecretAndPrintsItsPublicKey) {
    peers::TempDir dir;
    std::vector<std::string> keys;
    // The second name holds an escape sequence, a carriage return and a byte that is not UTF-8: the file
    // gets that name, the terminal gets it escaped.
    const std::string names[][2] = {{"server0.key", "server0.key"}, {"s\x1b[2J\r\xff.key", "s\\x1b[2J\\r\\xff.key"}};
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir.file("made/on/demand/" + names[i][0]);
        const Outcome r = run({"keygen", "-o", path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string expected = independent_public_key(path);
        ASSERT_EQ(expected.size(), 64u) << "python3-cryptography gave no key";
        EXPECT_EQ(r.out, keygen_output(dir.file("made/on/demand/" + names[i][1]), expected));
        keys.push_back(expected);
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST(Keygen, AnUnwritableDirectoryFailsWithNothingPrinted) {
    peers::TempDir dir;
    const std::string locked = dir.file("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    // Root writes anywhere, so as root the program runs as an unprivileged user; the directory stays root's.
    const bool root = ::geteuid() == 0;
    if (!root) {
        ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const Outcome r = run({"keygen", "-o", locked + "/server.key"}, {}, [root] {
        if (root && (::setgid(54321) != 0 || ::setuid(54321) != 0)) ::_exit(126);
    });
    ASSERT_NE(r.status, 126) << "could not drop privileges";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: encryption failed\n");
    EXPECT_FALSE(std::filesystem::exists(locked + "/server.key"));
}

// ---- bench ----------------------------------------------------------------------------------------

const std::string kMs = R"([0-9]+\.[0-9]ms total, )";

std::regex bench_output(const std::string& rounds, const std::string& size, const std::string& rate) {
    return std::regex("tavikProtocol v2\\.0 Benchmark\n  Rounds: " + rounds + "\n  Payload: " + size + " bytes\n\n" +
                      "  Obfuscation \\(3-layer\\): " + kMs + rate + " MB/s\n" +
                      "  E2E encrypt \\(ChaCha20\\):  " + kMs + rate + " MB/s\n" +
                      "  Combined \\(E2E \\+ obf\\):    " + kMs + rate + " MB/s\n\nDone\\.\n");
}

TEST(Bench, PrintsItsHeaderAndThreeResultLines) {
    struct Case {
        std::vector<std::string> args;
        std::string rounds, size, rate;
    } cases[] = {
        {{"bench"}, "1000", "1400", "[0-9]+\\.[0-9]"},
        {{"bench", "--rounds", "0"}, "0", "1400", "0\\.0"},
        {{"bench", "--size", "0", "--rounds", "50"}, "50", "0", "0\\.0"},
        {{"bench", "-r", "3", "-s", "65536"}, "3", "65536", "[0-9]+\\.[0-9]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.args[2] : "defaults");
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::regex_match(r.out, bench_output(c.rounds, c.size, c.rate))) << r.out;
    }
}

TEST(Bench, APayloadThatCannotBeHadEndsWithAnError) {
    struct Case {
        std::string size;
        std::string error;
    };
    std::vector<Case> cases = {
        // More than a vector can ever hold.
        {"18446744073709551615", "Error: cannot allocate a payload of 18446744073709551615 bytes\n"},
    };
#ifndef __SANITIZE_ADDRESS__
    // More than the system gives (AddressSanitizer cannot make a failed operator new throw, it aborts).
    cases.push_back({"4611686018427387904", "Error: cannot allocate a payload of 4611686018427387904 bytes\n"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Outcome r = run({"bench", "--rounds", "1", "--size", c.size});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "tavikProtocol v2.0 Benchmark\n  Rounds: 1\n  Payload: " + c.size + " bytes\n\n");
        EXPECT_EQ(r.err, c.error);
    }
}

}  // namespace
