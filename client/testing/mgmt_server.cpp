/*
 * Runs a scripted TLS server on loopback for the tests. The constructor binds the listeners and
 * then starts one accept thread for each; an accepted connection gets a slot in connections_, a
 * reply from the script and a serving thread that shakes hands, reads one request, records it and
 * answers or stalls. One mutex guards the stop flag, the records and the list of open sockets, and
 * tests read the records as copies. Shutdown sets the flag, wakes blocked threads through their
 * sockets and joins acceptors before serving threads.
 */
#include "client/testing/mgmt_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tavik_client::testing {

namespace {

// SSL_free leaves the socket open, since SSL_set_fd does not hand over ownership; serve closes the
// descriptor itself.
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Content-Length of a request head, read independently of the client's parser: the first line naming it
// in any case, its value as a plain decimal.
std::size_t request_content_length(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a header line. The pattern is 17
    // characters long, so for "Content-Length: 12" the value starts as " 12", and stoul skips the
    // space.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
}

// Waits until `fd` is readable or `stop` says to give up, polling every 50 ms.
bool wait_readable(int fd, const std::function<bool()>& stop) {
    for (;;) {
        if (stop()) return false;
        pollfd p{fd, POLLIN, 0};
        // poll also reports a hang-up or error as ready, so a vanished client ends the wait and
        // the following read shows it.
        if (poll(&p, 1, 50) > 0) return true;
    }
}

}  // namespace

Reply Reply::http(int status, std::string_view body) {
    return answer("HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// Being a member, it is released even when the constructor throws after creating the context;
// SSL_CTX_free accepts null.
struct MgmtServer::Ctx {
    SSL_CTX* ssl_ctx = nullptr;
    ~Ctx() { SSL_CTX_free(ssl_ctx); }
};

bool MgmtServer::ipv6_available() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // A socket can be created even where ::1 is not configured, so the bind decides.
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

MgmtServer::MgmtServer(const tavik_transport::testing::TestCert& cert, std::vector<Reply> script,
                       Options options)
    : ctx_(std::make_unique<Ctx>()), script_(std::move(script)), ipv6_(options.ipv6) {
    // accept_loop falls back to entry size() - 1, which would wrap around on an empty script.
    if (script_.empty()) throw std::invalid_argument("MgmtServer: empty script");
    ctx_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (ctx_->ssl_ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx_->ssl_ctx, cert.cert_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_->ssl_ctx, cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("MgmtServer: TLS context");
    }
    for (std::size_t i = 0; i < options.listeners; ++i) {
        int fd = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
        sockaddr_storage ss{};
        socklen_t len;
        if (ipv6_) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sa;
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("MgmtServer: listen failed");
        }
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        ports_.push_back(ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
        listen_fds_.push_back(fd);
    }
    // Threads start only once every listener exists: they index listen_fds_ without the lock, so
    // it must no longer grow, and a throw above leaves no running thread behind.
    for (std::size_t i = 0; i < listen_fds_.size(); ++i)
        acceptors_.emplace_back([this, i] { accept_loop(i); });
}

MgmtServer::~MgmtServer() {
    {
        // Flag and shutdowns share one critical section with accept_loop's check, so a new
        // connection is either listed here and shut down or sees the flag and is closed. The lock
        // is released before the joins because the threads need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (int fd : listen_fds_) shutdown(fd, SHUT_RDWR);  // wakes the blocked accepts
    for (auto& t : acceptors_) t.join();
    // No thread is added once the acceptors are gone.
    for (auto& t : threads_) t.join();
    // Closed only after the joins, so no accept can run on a descriptor number that has been
    // reused.
    for (int fd : listen_fds_) close(fd);
}

void MgmtServer::accept_loop(std::size_t listener) {
    for (;;) {
        int fd = accept4(listen_fds_[listener], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        const std::size_t index = connections_.size();
        // The slot is added before the handshake, so accepted() also counts connections whose
        // handshake fails.
        connections_.emplace_back().listener = listener;
        open_fds_.push_back(fd);
        // With a script of two, connections 0, 1 and 2 get entries 0, 1 and 1. The thread takes an
        // index and not a reference, because connections_ may move its elements as it grows.
        threads_.emplace_back([this, index, fd, reply = script_[std::min(index, script_.size() - 1)]] {
            serve(index, fd, reply);
        });
    }
}

void MgmtServer::serve(std::size_t index, int fd, Reply reply) {
    auto stop = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    auto record = [&](auto&& change) {
        std::lock_guard lock(mutex_);
        change(connections_[index]);
    };
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_->ssl_ctx));
    SSL_set_fd(ssl.get(), fd);
    const bool handshake_ok = SSL_accept(ssl.get()) == 1;
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    record([&](Connection& c) {
        c.handshake_ok = handshake_ok;
        if (sni != nullptr) c.sni = sni;
    });

    std::string request;
    bool complete = false;
    while (handshake_ok && !complete) {
        char buf[4096];
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        // With the blank line found at 100 and a Content-Length of 12, the request is complete at
        // 116 bytes. The head passed on keeps its last line break, which the length parser needs
        // to find the end of the value.
        complete = end != std::string::npos &&
                   request.size() >= end + 4 + request_content_length(request.substr(0, end + 2));
    }
    // Recorded before the reply is written, so a client holding its answer can rely on the record
    // being there. A request cut short is recorded too, but gets no answer.
    record([&](Connection& c) { c.request = request; });

    if (complete && reply.kind == Reply::Kind::Answer) {
        SSL_write(ssl.get(), reply.bytes.data(), static_cast<int>(reply.bytes.size()));
        // Without the alert the client sees the connection end with no TLS close notification.
        if (reply.close_alert) SSL_shutdown(ssl.get());
    } else if (complete) {
        // Stalled: the only way on is the client giving up (or the server stopping).
        while (wait_readable(fd, stop)) {
            char buf[256];
            // Further bytes from the client are discarded; only a failed or ended read counts as
            // the client closing.
            if (SSL_read(ssl.get(), buf, sizeof buf) <= 0) {
                record([](Connection& c) {
                    c.client_closed = true;
                    c.closed_at = std::chrono::steady_clock::now();
                });
                break;
            }
        }
    }
    ssl.reset();
    std::lock_guard lock(mutex_);
    // Erasing and closing under one lock keeps the destructor from shutting down a number that
    // already belongs to another socket.
    std::erase(open_fds_, fd);
    close(fd);
}

tavik_base::SocketAddr MgmtServer::address(std::size_t listener) const {
    if (ipv6_) {
        tavik_base::Ipv6Addr a{};
        a.octets[15] = 1;
        return {a, ports_.at(listener)};
    }
    return tavik_transport::testing::loopback(ports_.at(listener));
}

relay_discovery::MgmtEndpoint MgmtServer::endpoint(std::size_t listener, std::string pin,
                                                   std::optional<std::string> sni) const {
    const auto a = address(listener);
    return {a.ip, a.port, std::move(sni), std::move(pin)};
}

std::vector<MgmtServer::Connection> MgmtServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t MgmtServer::accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool MgmtServer::wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                            std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The predicate gets a copy and runs without the lock, so it may call back into the
        // server. It is tried at least once, even with a limit of zero.
        if (pred(connections())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Without a listen call the kernel refuses connections to the port, while the bind keeps it
    // reserved.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
        throw std::runtime_error("RefusingPort");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
    close(fd_);
}

}  // namespace tavik_client::testing
