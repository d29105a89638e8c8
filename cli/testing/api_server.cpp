/*
 * Runs helper servers for tests as child processes and manages the settings around them. ApiServer
 * writes its scripted answers to a file, starts a Python server on it and learns the port from the
 * server's output; the requests it got are read back from a log file. Tinyproxy has its port
 * chosen beforehand and is polled until it accepts a connection. Both constructors therefore
 * return only once the server can be addressed, and throw if it does not start. ScopedEnv changes
 * an environment variable for the length of a scope.
 */
#include "cli/testing/api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace tavik_cli::testing {

namespace {

std::string testdata(const std::string& name) {
    // The environment variable wins over the directory compiled in.
    if (const char* src = std::getenv("TAVIK_SOURCE_DIR")) return std::string(src) + "/cli/testdata/" + name;
    return std::string(TAVIK_CLI_TESTDATA) + "/" + name;
}

std::uint16_t read_port(tavik_transport::testing::Process& p, const char* what) {
    auto line = p.wait_for_line("PORT ");
    if (!line) throw std::runtime_error(fmt::format("{} did not start", what));
    // Skips the five characters of "PORT ", so "PORT 8080" gives 8080.
    return static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

}  // namespace

// The listener is gone on return, which frees the port for the caller to bind; nothing reserves it
// in between.
std::uint16_t free_tcp_port() {
    tavik_transport::testing::TcpListener probe([](int) {});
    return probe.address().port;
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "". The sizes are compared first because std::equal takes its length from k alone.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return v;
    }
    return "";
}

// Maps the keys of a log line to the members, which is what requests() relies on to parse it.
inline auto json_record(std::type_identity<RecordedRequest>) {
    namespace j = tavik_base::json;
    return j::record<RecordedRequest>("RecordedRequest", j::field("method", &RecordedRequest::method),
                                      j::field("path", &RecordedRequest::path),
                                      j::field("version", &RecordedRequest::version),
                                      j::field("headers", &RecordedRequest::headers),
                                      j::field("body", &RecordedRequest::body));
}

// The pin is the SHA-256 digest, in hex, of the whole certificate in DER form, not of its public
// key alone.
std::string backend_cert_pin() {
    FILE* f = std::fopen(testdata("backend.pem").c_str(), "r");
    if (f == nullptr) throw std::runtime_error("backend.pem missing");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    const int len = i2d_X509(cert, &der);
    std::uint8_t digest[32];
    unsigned int dlen = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(cert);
    return tavik_base::hex_encode(std::span<const std::uint8_t>(digest, 32));
}

ApiServer::ApiServer(const std::vector<std::pair<std::string, std::vector<Answer>>>& script, Tls tls)
    : tls_(tls == Tls::On) {
    std::string json = "{";
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (i > 0) json += ",";
        json += tavik_base::json::to_string(script[i].first) + ":[";
        for (std::size_t k = 0; k < script[i].second.size(); ++k) {
            const Answer& a = script[i].second[k];
            if (k > 0) json += ",";
            const auto body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.body.data()), a.body.size());
            // The object is left open here so that the optional stall can still be added; the
            // brace comes after it. Base64 lets a body hold any bytes without JSON escaping.
            json += fmt::format(R"({{"status":{},"body_b64":"{}","head_delay":{})", a.status,
                                tavik_base::base64_encode(body), a.head_delay);
            // A negative stall_after means no stall, while 0 is a real position and is written
            // out.
            if (a.stall_after >= 0) json += fmt::format(R"(,"body_stall":[{},{}])", a.stall_after, a.stall_seconds);
            json += "}";
        }
        json += "]";
    }
    json += "}";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the server starts.
    std::ofstream(dir_.file("script.json")) << json;
    std::vector<std::string> argv = {"/usr/bin/python3", testdata("api_server.py"), "--script", dir_.file("script.json"),
                                     "--log", dir_.file("requests.log")};
    if (tls_) {
        argv.insert(argv.end(), {"--cert", testdata("backend.pem"), "--key", testdata("backend.key")});
    }
    process_ = std::make_unique<tavik_transport::testing::Process>(argv);
    port_ = read_port(*process_, "api_server.py");
}

tavik_base::SocketAddr ApiServer::address() const { return tavik_transport::testing::loopback(port_); }

std::string ApiServer::url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

// Reads the log from its start on each call, so a later call returns the earlier requests again. A
// log that does not exist yet gives an empty list; a line that does not parse throws.
std::vector<RecordedRequest> ApiServer::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(dir_.file("requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        auto r = tavik_base::json::from_str<RecordedRequest>(line);
        if (!r) throw std::runtime_error("bad request log line: " + r.error().to_string());
        out.push_back(std::move(*r));
    }
    return out;
}

bool Tinyproxy::available() { return std::ifstream("/usr/bin/tinyproxy").good(); }

Tinyproxy::Tinyproxy() {
    // The port has to be known before the start, since it goes into the configuration file.
    port_ = free_tcp_port();
    std::ofstream(dir_.file("tinyproxy.conf")) << fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Connect\n"
        "PidFile \"{}\"\n",
        port_, dir_.file("tinyproxy.pid"));
    process_ = std::make_unique<tavik_transport::testing::Process>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
    // tinyproxy says nothing on standard output: wait until it accepts connections.
    for (int i = 0; i < 200; ++i) {
        // Each attempt takes a new socket, as one whose connect failed cannot be relied on for
        // another try.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port_);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached after 200 failed attempts, with about 4 seconds of pauses between them.
    throw std::runtime_error("tinyproxy did not start");
}

std::string Tinyproxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    // A variable that was set but empty gets its empty value back; one that did not exist is
    // removed again.
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace tavik_cli::testing
