/*
 * Plays a client against the far end: it dials relays, sends handshakes, and exchanges encrypted
 * frames over one or more paths of a single session. The coroutines advance only while a blocking
 * call here pumps ioc_, so nothing is received between calls. Each open path has a reader that
 * fills its inbox; recv_raw, discard and recv_item all take from that inbox, and a message taken
 * by one is gone for the others. recv_item additionally passes frames through the session, which
 * may yield several items at once. The raw HTTP helpers at the end stand apart and use plain
 * blocking sockets.
 */
#include "testbed/farend/testing/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/encoding.hpp"
#include "base/timeout.hpp"
#include "core/crypto.hpp"
#include "transport/websocket.hpp"

namespace tavik_testbed::testing {

namespace asio = boost::asio;
namespace crypto = tavik_core::crypto;
namespace types = tavik_core::types;
using tavik_transport::websocket::WsConnection;

// Shared by the path table and the path's reader, so the state outlives whichever lets go first.
struct Client::PathState {
    // Resetting this is how a path is dropped; the entry stays in the table, and later sends
    // report that there is no path.
    std::unique_ptr<WsConnection> conn;
    std::deque<Bytes> inbox;
    // Set by read_path as its last act. The inbox may still hold messages by then.
    bool ended = false;
    bool paused = false;
};

namespace {

// The host must be a literal address, since it is parsed and not resolved. An endpoint beyond the
// list gives port 0 instead of a read past its end.
tavik_base::SocketAddr address_of(const FarEnd& fe, std::size_t relay, std::size_t endpoint) {
    tavik_base::SocketAddr a;
    a.ip = *tavik_base::IpAddr::parse(fe.listen_host());
    auto ports = fe.data_ports(relay);
    a.port = endpoint < ports.size() ? ports[endpoint] : 0;
    return a;
}

// Keeps one receive pending on the path (none while it is paused) and collects what arrives.
asio::awaitable<void> read_path(std::shared_ptr<Client::PathState> p) {
    asio::steady_timer idle(co_await asio::this_coro::executor);
    for (;;) {
        // Looked at only between receives, so a receive already pending when the pause begins can
        // still add one message. The test of conn lets a path that is dropped while paused finish.
        while (p->paused && p->conn) {
            idle.expires_after(10ms);
            co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Fetched anew each round, because the connection may have been reset while this coroutine
        // slept.
        WsConnection* conn = p->conn.get();
        if (conn == nullptr) break;
        auto r = co_await conn->recv();
        if (!r || !*r) break;
        p->inbox.push_back(std::move(**r));
    }
    p->ended = true;
}

// Lays out the 21-byte header: 16 bytes of session id, the sequence number big-endian, and the
// path id. Sequence 0x01020304 puts 1, 2, 3, 4 into bytes 16 to 19. recv_item takes frames apart
// at the same offsets.
Bytes frame_of(const std::array<std::uint8_t, 16>& sid, std::uint32_t seq, std::uint8_t path, const Bytes& payload) {
    Bytes f(21 + payload.size());
    std::copy(sid.begin(), sid.end(), f.begin());
    f[16] = static_cast<std::uint8_t>(seq >> 24);
    f[17] = static_cast<std::uint8_t>(seq >> 16);
    f[18] = static_cast<std::uint8_t>(seq >> 8);
    f[19] = static_cast<std::uint8_t>(seq);
    f[20] = path;
    std::copy(payload.begin(), payload.end(), f.begin() + 21);
    return f;
}

}  // namespace

Client::Client(const FarEnd& far_end, std::string user_token, std::string region)
    : far_end_(far_end), token_(std::move(user_token)), region_(std::move(region)) {
    session_ = std::move(tavik_client::session::ClientSession::create(far_end.server_public_key())).value();
}

Client::~Client() {
    // Dropping the transports ends the pending receives; let them finish before their state goes.
    for (auto& [id, p] : paths_) p->conn.reset();
    run_until([this] {
        for (auto& [id, p] : paths_) {
            if (!p->ended) return false;
        }
        return true;
    }, 5s);
}

// Pumps the loop until done() holds. The condition is tested before the clock, so one that already
// holds succeeds even with a zero limit. On false, the operations begun earlier are still pending
// and go on with the next pump.
bool Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        // An io_context that runs out of work stops, and from then on it runs no handler until it
        // is restarted.
        if (ioc_.stopped()) ioc_.restart();
        // The 20 ms slices make sure done() is tested again even when no handler runs.
        ioc_.run_one_for(std::min<std::chrono::steady_clock::duration>(until - now, 20ms));
    }
    return true;
}

template <typename T>
std::optional<T> Client::run(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    // Lives on the heap and is shared with the coroutine: after a timeout the operation may still
    // finish in a later pump, and must not write into a stack frame that is gone. An empty result
    // means the limit passed.
    auto out = std::make_shared<std::optional<T>>();
    // The lambda captures nothing on purpose. Parameters are kept in the coroutine's frame,
    // whereas captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(ioc_, [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(op));
    }(std::move(op), out), asio::detached);
    run_until([&] { return out->has_value(); }, limit);
    return std::move(*out);
}

std::string Client::session_id_hex() const { return tavik_base::hex_encode(session_->session_id); }

// Dials, sends the handshake, and only then replaces an earlier path of the same id and starts the
// reader. A failed dial or send therefore leaves the earlier connection in place.
tavik_base::Result<void> Client::open_path(std::uint8_t path_id, std::size_t relay, std::size_t endpoint,
                                           const std::function<void(types::ClientHandshake&)>& edit) {
    auto pin = tavik_transport::tls_config::parse_hash_hex(far_end_.relay_pin_hex(relay));
    if (!pin) return tavik_base::fail("bad pin");
    auto dialled = run(tavik_transport::websocket::connect(
                           address_of(far_end_, relay, endpoint), far_end_.listen_host(),
                           tavik_transport::tls_config::client_tls_config_pinned_http1_only(*pin), std::nullopt),
                       10s);
    // There are two layers: an empty optional means run() gave up, an error inside it comes from
    // the connect itself.
    if (!dialled) return tavik_base::fail("dial timed out");
    if (!*dialled) return tavik_base::fail("dial: {}", dialled->error().to_string());

    const auto server = far_end_.server_public_key();
    types::ClientHandshake hs;
    hs.session_id.assign(session_->session_id.begin(), session_->session_id.end());
    hs.path_id = path_id;
    hs.eph_public_key.assign(session_->e2e.client_public().begin(), session_->e2e.client_public().end());
    hs.obfuscation_params = session_->add_path(path_id);
    types::E2eHandshakePayload payload{tavik_base::SecretString(token_), region_};
    hs.e2e_encrypted_payload = crypto::encrypt_to_public_key(server, types::to_json(payload).span()).value();
    hs.target_server_pubkey_hash = crypto::server_pubkey_hash(server);
    if (edit) {
        edit(hs);
        if (auto* entry = session_->find_path(path_id)) {
            if (auto obf = tavik_core::obfuscation::obfuscator::Obfuscator::create(hs.obfuscation_params)) {
                entry->obfuscator = std::move(obf).value();
                entry->params = hs.obfuscation_params;
            }
        }
    }

    auto state = std::make_shared<PathState>();
    state->conn = std::move(**dialled);
    auto sent = run(state->conn->send(types::to_json(hs)), 5s);
    if (!sent || !*sent) return tavik_base::fail("handshake send failed");
    // The old reader is given time to end before its state leaves the table. Messages still unread
    // in the old inbox are lost with it.
    if (auto old = paths_.find(path_id); old != paths_.end()) {
        old->second->conn.reset();
        run_until([&] { return old->second->ended; }, 5s);
    }
    paths_[path_id] = state;
    asio::co_spawn(ioc_, read_path(state), asio::detached);
    return {};
}

// Returns an empty string on success, otherwise the reason as text. No handshake is sent and no
// path is registered; the connection goes away with the coroutine's local result.
std::string Client::try_dial(std::size_t relay, std::size_t endpoint, std::chrono::milliseconds limit) {
    auto pin = tavik_transport::tls_config::parse_hash_hex(far_end_.relay_pin_hex(relay));
    auto dial = [](tavik_base::SocketAddr a, tavik_transport::tls_config::SharedTlsClientConfig tls,
                   std::chrono::milliseconds limit) -> asio::awaitable<std::string> {
        auto r = co_await tavik_base::with_timeout(
            limit, tavik_transport::websocket::connect(a, a.ip.to_string(), tls, std::nullopt));
        if (!r) co_return std::string("timeout");
        co_return *r ? std::string() : r->error().to_string();
    };
    // The outer limit is 5 s longer so that the inner timeout fires first and is reported as
    // "timeout"; "no result" is left for a dial that does not return even then.
    auto out = run(dial(address_of(far_end_, relay, endpoint),
                        tavik_transport::tls_config::client_tls_config_pinned_http1_only(*pin), limit),
                   limit + 5s);
    return out.value_or("no result");
}

// Sends the bytes exactly as given, with no framing or encryption, so malformed messages can be
// sent too.
tavik_base::Result<void> Client::send_raw(std::uint8_t path_id, Bytes message) {
    auto it = paths_.find(path_id);
    if (it == paths_.end() || !it->second->conn) return tavik_base::fail("no path {}", path_id);
    auto sent = run(it->second->conn->send(std::move(message)), 5s);
    if (!sent) return tavik_base::fail("send timed out");
    if (!*sent) return tavik_base::fail("send: {}", sent->error().to_string());
    return {};
}

tavik_base::Result<Bytes> Client::frame(std::uint8_t path_id, std::uint32_t stream, const Bytes& payload,
                                        std::optional<std::uint32_t> seq) {
    auto* entry = session_->find_path(path_id);
    if (entry == nullptr) return tavik_base::fail("no path {}", path_id);
    Bytes plain(4 + payload.size());
    // Big-endian: stream 1 becomes 0, 0, 0, 1.
    for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(stream >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), plain.begin() + 4);
    auto packet = session_->e2e.encrypt(plain);
    if (!packet) return tavik_base::fail("encrypt");
    const std::uint32_t n = seq.value_or(next_seq_);
    // An explicit number moves the counter forward, never back. With next_seq_ at 5, seq 3 leaves
    // it at 5 and seq 9 makes it 10. For 0xFFFFFFFF the sum wraps to 0 and the counter stays put.
    next_seq_ = std::max(next_seq_, n + 1);
    return frame_of(session_->session_id, n, path_id, entry->obfuscator.obfuscate(*packet));
}

tavik_base::Result<void> Client::send(std::uint8_t path_id, std::uint32_t stream, const Bytes& payload,
                                      std::optional<std::uint32_t> seq) {
    auto f = frame(path_id, stream, payload, seq);
    if (!f) return tavik_base::unexpected(std::move(f).error());
    return send_raw(path_id, std::move(*f));
}

// Takes finished messages, such as those from frame(), and adds nothing to them.
tavik_base::Result<void> Client::send_batch(std::uint8_t path_id, std::span<const Bytes> messages) {
    auto it = paths_.find(path_id);
    if (it == paths_.end() || !it->second->conn) return tavik_base::fail("no path {}", path_id);
    auto sent = run(it->second->conn->send_batch(messages), 30s);
    if (!sent) return tavik_base::fail("send timed out");
    if (!*sent) return tavik_base::fail("send: {}", sent->error().to_string());
    return {};
}

// Counts what earlier pumping has delivered and does not pump itself; call poll() first to let
// messages arrive.
std::size_t Client::pending(std::uint8_t path_id) const {
    auto it = paths_.find(path_id);
    return it == paths_.end() ? 0 : it->second->inbox.size();
}

// Clears only the inbox; messages not yet read from the connection turn up later.
std::size_t Client::discard(std::uint8_t path_id) {
    auto it = paths_.find(path_id);
    if (it == paths_.end()) return 0;
    const std::size_t n = it->second->inbox.size();
    it->second->inbox.clear();
    return n;
}

// The condition never holds, so this always pumps for the whole limit.
void Client::poll(std::chrono::milliseconds limit) { run_until([] { return false; }, limit); }

// Unlike drop_path, this keeps the connection object and does not wait for the reader;
// path_ended() does that.
void Client::close_path(std::uint8_t path_id) {
    auto it = paths_.find(path_id);
    if (it == paths_.end() || !it->second->conn) return;
    run(it->second->conn->close(), 5s);
}

void Client::drop_path(std::uint8_t path_id) {
    auto it = paths_.find(path_id);
    if (it == paths_.end()) return;
    // A reference of its own keeps the state valid throughout the wait.
    auto p = it->second;
    p->conn.reset();
    run_until([&] { return p->ended; }, 5s);
}

void Client::pause_reading(std::uint8_t path_id, bool paused) {
    if (auto it = paths_.find(path_id); it != paths_.end()) it->second->paused = paused;
}

// Messages that arrived before the path ended are still handed out. Nothing is returned for an
// unknown path, at the limit, or once the path has ended with an empty inbox. The session does not
// see a message taken here.
std::optional<Bytes> Client::recv_raw(std::uint8_t path_id, std::chrono::milliseconds limit) {
    auto it = paths_.find(path_id);
    if (it == paths_.end()) return std::nullopt;
    auto p = it->second;
    run_until([&] { return !p->inbox.empty() || p->ended; }, limit);
    if (p->inbox.empty()) return std::nullopt;
    Bytes m = std::move(p->inbox.front());
    p->inbox.pop_front();
    return m;
}

bool Client::path_ended(std::uint8_t path_id, std::chrono::milliseconds limit) {
    auto it = paths_.find(path_id);
    // A path that was never opened counts as ended.
    if (it == paths_.end()) return true;
    auto p = it->second;
    return run_until([&] { return p->ended; }, limit);
}

// Each round empties all inboxes into the session, asks the reorder stage for releases, and
// returns the oldest item; the others wait in items_ for later calls. The deadline is tested last,
// so a zero limit still returns what is ready.
std::optional<tavik_client::session::DownlinkItem> Client::recv_item(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto& [id, p] : paths_) {
            while (!p->inbox.empty()) {
                Bytes m = std::move(p->inbox.front());
                p->inbox.pop_front();
                // Anything shorter than the header is skipped, as the reads below would go past
                // its end.
                if (m.size() < 21) continue;
                const std::uint32_t seq = std::uint32_t{m[16]} << 24 | std::uint32_t{m[17]} << 16 |
                                          std::uint32_t{m[18]} << 8 | m[19];
                for (auto& item : session_->recv_packet(m[20], seq, std::span(m).subspan(21)))
                    items_.push_back(std::move(item));
            }
        }
        std::vector<tavik_client::session::DownlinkItem> polled;
        // Asked every round, even when no frame came in, so that a release does not depend on new
        // traffic.
        session_->open_released(session_->reorder.poll(), polled);
        for (auto& item : polled) items_.push_back(std::move(item));
        if (!items_.empty()) {
            auto item = std::move(items_.front());
            items_.pop_front();
            return item;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        if (ioc_.stopped()) ioc_.restart();
        ioc_.run_one_for(std::min<std::chrono::steady_clock::duration>(until - now, 20ms));
    }
}

// Items with another number than 0xFFFFFFFF, and ones that do not parse as credentials, are
// consumed and lost to later recv_item calls.
std::optional<types::WgCredentialsPayload> Client::recv_credentials(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto item = recv_item(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        if (!item) return std::nullopt;
        if (item->first != 0xFFFFFFFF) continue;
        auto creds = types::read_credentials(item->second);
        if (creds) return std::move(creds).value();
    }
    return std::nullopt;
}

// ---- raw HTTP ----

std::string post_request(const std::string& path, const std::string& body, const std::string& host) {
    // Connection: close matters here, because raw_http reads until the peer ends the connection
    // and does not look at the response's length.
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: tavik-cli/0.1\r\nConnection: close\r\n" +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Uses plain HTTP without a pin and TLS with one. If the socket or the connect fails, the response
// is empty and the time is not measured. The host must be a literal address, because inet_pton
// resolves no names.
RawExchange raw_http(const std::string& host, std::uint16_t port, const std::string& request,
                     const std::optional<std::string>& pin_hex, std::chrono::seconds read_limit) {
    RawExchange out{{}, false, {}};
    const auto start = std::chrono::steady_clock::now();
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    // A colon occurs in IPv6 literals but not in IPv4 ones.
    const bool v6 = host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return out;
    // Limits each single receive, not the whole exchange: a peer that keeps sending can hold the
    // call longer.
    timeval tv{static_cast<time_t>(read_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    } else {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a4.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    }
    if (rc != 0) {
        ::close(fd);
        return out;
    }
    char buf[4096];
    if (!pin_hex) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close, a negative value an error or the receive timeout; either
            // way the bytes so far are returned.
            if (n <= 0) break;
            out.response.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return out;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        // Pinned as the client pins: the SHA-256 of the leaf certificate's DER.
        X509* cert = SSL_get1_peer_certificate(ssl);
        // A null pointer makes i2d_X509 allocate the buffer, which is why it is freed below.
        unsigned char* der = nullptr;
        const int len = cert ? i2d_X509(cert, &der) : 0;
        std::array<std::uint8_t, 32> digest{};
        unsigned int md_len = 0;
        if (len > 0) EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &md_len, EVP_sha256(), nullptr);
        OPENSSL_free(der);
        X509_free(cert);
        // An OpenSSL client context does not verify the chain by default, so this comparison
        // decides whether the request is sent. It compares text, so the pin must use the same
        // letter case as hex_encode.
        if (tavik_base::hex_encode(digest) == *pin_hex) {
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            for (;;) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) {
                    out.response.append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                // True only when the peer sent a TLS close_notify; a bare TCP close or a timeout
                // gives a different error.
                out.tls_close_alert = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                break;
            }
        }
    }
    // A descriptor attached with SSL_set_fd is not closed by SSL_free, so it is closed separately
    // below.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The error queue belongs to the thread, and entries left in it could distort a later
    // SSL_get_error on another connection.
    ERR_clear_error();
    ::close(fd);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return out;
}

}  // namespace tavik_testbed::testing
