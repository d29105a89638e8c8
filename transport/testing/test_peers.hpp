#pragma once
// Real peers for the transport tests, all on loopback with ports chosen by the system: certificates made
// on the fly, child processes (openssl s_server, the Python WebSocket server), a listener that captures a
// ClientHello, and an OpenSSL server whose key does not belong to its certificate.

#include <openssl/types.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.hpp"
#include "transport/tls_config.hpp"

namespace tavik_transport::testing {

// A private directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct EvpPkeyFree {
    void operator()(EVP_PKEY* k) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

enum class KeyKind { EcP256, Rsa2048 };
KeyPtr generate_key(KeyKind kind);

struct CertSpec {
    std::string common_name = "relay.example";
    std::vector<std::string> dns_names = {"relay.example"};
    std::chrono::seconds valid_from = -std::chrono::hours(1);  // relative to now
    std::chrono::seconds valid_until = std::chrono::hours(24);
};

// Certificates that nothing trusting names and dates would accept: expired a day ago, or issued for
// "other.example" only.
CertSpec expired_cert();
CertSpec other_name_cert();

// A self-signed certificate for `key`, written as PEM (cert_path, key_path) with its pin.
struct TestCert {
    std::string cert_path;
    std::string key_path;
    tls_config::CertHash pin;
    std::vector<std::uint8_t> der;
};
TestCert make_cert(const TempDir& dir, const std::string& name, EVP_PKEY* key, const CertSpec& spec = {});

// A child process with its standard output on a pipe (and its standard error, if `quiet`, on /dev/null);
// killed (SIGTERM, then waited for) on destruction.
class Process {
  public:
    explicit Process(const std::vector<std::string>& argv, bool quiet = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // The next line of standard output that starts with `prefix`; none on end of output or time-out.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

tavik_base::SocketAddr loopback(std::uint16_t port);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 or [::1] at `port` (0: chosen by the
// system), its address in `bound` if given; -1 when the port is taken. A bound stream socket that does not
// listen refuses connections.
int bind_loopback(int type, bool ipv6, std::uint16_t port, tavik_base::SocketAddr* bound = nullptr);

// A file of transport/testdata.
std::string testdata_file(const std::string& name);

// openssl s_server answering every request with its status page (-www).
class OpensslServer {
  public:
    OpensslServer(const TestCert& cert, const std::vector<std::string>& extra_args = {});
    tavik_base::SocketAddr address() const { return loopback(port_); }

  private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

// The Python WebSocket server of testdata/ws_server.py; `extra` goes on its command line.
class PythonWsServer {
  public:
    PythonWsServer(const TempDir& dir, const TestCert& cert, const std::string& mode,
                   const std::string& tls = "any", const std::vector<std::string>& extra = {});
    tavik_base::SocketAddr address() const { return loopback(port_); }
    // The log lines starting with `prefix` (prefix removed), waiting up to `limit` for at least `count`.
    std::vector<std::string> events(const std::string& prefix, std::size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    std::string log_path_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

// A UDP socket on a loopback address (IPv4 or IPv6) with a port chosen by the system; it never reads, so a
// QUIC client sending to it gets no answer.
class SilentUdpPort {
  public:
    explicit SilentUdpPort(bool ipv6 = false);
    ~SilentUdpPort();
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    tavik_base::SocketAddr address() const { return address_; }
    // Whether a datagram has arrived (waiting up to `limit`).
    bool received(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    int fd_ = -1;
    tavik_base::SocketAddr address_;
};

// gtlsserver, ngtcp2's example QUIC server on GnuTLS, presenting `cert` on 127.0.0.1 or [::1], at `port`
// (0: one the system gives out). It speaks HTTP/3 only: a client that does not offer ALPN "h3" is refused
// with TLS alert 120.
class QuicServer {
  public:
    explicit QuicServer(const TestCert& cert, bool ipv6 = false, std::uint16_t port = 0);
    tavik_base::SocketAddr address() const { return address_; }

  private:
    std::unique_ptr<Process> process_;
    tavik_base::SocketAddr address_;
};

// A plain TCP listener on 127.0.0.1 that runs `serve` on each accepted socket (one at a time) in a thread.
class TcpListener {
  public:
    explicit TcpListener(std::function<void(int fd)> serve);
    ~TcpListener();
    tavik_base::SocketAddr address() const { return loopback(port_); }
    // Whether a connection has been accepted (waiting up to `limit`).
    bool accepted(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> accepted_{0};
};

// The fields of a ClientHello that the TLS profile fixes.
struct ClientHello {
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> signature_schemes;
    std::vector<std::uint16_t> versions;
    std::vector<std::string> alpn;
    std::optional<std::string> sni;
    std::vector<std::uint16_t> extensions;  // types, in order
};
// Parses the first handshake record; none if it is not a complete ClientHello.
std::optional<ClientHello> parse_client_hello(const std::vector<std::uint8_t>& record);
// Reads one whole TLS record from `fd` (blocking), or what arrived before the peer stopped.
std::vector<std::uint8_t> read_tls_record(int fd);

// An OpenSSL server (in a thread) presenting `cert` while signing with `signing_key`, whose public half is
// made to look like the certificate's. Serves one handshake per connection, then closes.
class ForgedKeyServer {
  public:
    ForgedKeyServer(const TestCert& cert, EVP_PKEY* cert_key, EVP_PKEY* signing_key, int tls_version);
    ~ForgedKeyServer();
    tavik_base::SocketAddr address() const { return listener_->address(); }

  private:
    SSL_CTX* ctx_ = nullptr;
    std::unique_ptr<TcpListener> listener_;
};

}  // namespace tavik_transport::testing
