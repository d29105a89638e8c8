#pragma once
// The management API's stand-ins for the command-line tests: cli/testdata/api_server.py (plain HTTP, or
// HTTPS with the test root's certificate for backend.tavik.test, localhost, 127.0.0.1 and ::1) and tinyproxy.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_cli::testing {

struct Answer {
    int status = 200;
    std::string body;
    double head_delay = 0;      // seconds before the head is sent
    int stall_after = -1;       // >= 0: send this many body bytes, then wait stall_seconds
    double stall_seconds = 0;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string version;
    std::vector<std::array<std::string, 2>> headers;
    std::string body;
    // The value of the first header of that name (ASCII case ignored), or "".
    std::string header(std::string_view name) const;
};

// The SHA-256 of the certificate that api_server.py presents over TLS, as 64 lower-case hex characters.
std::string backend_cert_pin();

class ApiServer {
public:
    enum class Tls { Off, On };
    // `script`: for each path, its answers in turn (the last repeats); other paths get 404.
    ApiServer(const std::vector<std::pair<std::string, std::vector<Answer>>>& script, Tls tls = Tls::Off);
    std::uint16_t port() const { return port_; }
    tavik_base::SocketAddr address() const;
    // "http://127.0.0.1:P" or "https://127.0.0.1:P".
    std::string url() const;
    std::vector<RecordedRequest> requests() const;

private:
    tavik_transport::testing::TempDir dir_;
    std::unique_ptr<tavik_transport::testing::Process> process_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// tinyproxy on 127.0.0.1, forwarding to anywhere; it marks what it carries with a Via header.
class Tinyproxy {
public:
    Tinyproxy();
    std::string url() const;  // "http://127.0.0.1:P"
    static bool available();

private:
    tavik_transport::testing::TempDir dir_;
    std::unique_ptr<tavik_transport::testing::Process> process_;
    std::uint16_t port_ = 0;
};

// A free TCP port on 127.0.0.1 (for programs that must be told theirs, and for refused connections).
std::uint16_t free_tcp_port();

// Sets an environment variable for the life of the object (restoring what was there before).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tavik_cli::testing
