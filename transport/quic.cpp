// The probe's QUIC dialer: ngtcp2 0.12 with its GnuTLS crypto over an Asio UDP socket. The one translation
// unit that includes ngtcp2 and GnuTLS.
//
// The dial is one coroutine: it hands ngtcp2 every datagram that arrives, runs ngtcp2's timers when they
// fall due, and sends whatever ngtcp2 has to send after each of these, until the handshake is done and a
// stream is open. After that nothing drives the connection: the probe closes it at once, and packets the
// server sends meanwhile wait in the socket until the connection is dropped.

#include "transport/quic.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/random.hpp"
#include "transport/ip_endpoint.hpp"

namespace tavik_transport::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tavik_base::unexpected;

// ---------------------------------------------------------------------------------------------------------
// Configuration

struct QuicClientConfig::TlsLayer {
    TlsLayer() = default;
    TlsLayer(const TlsLayer&) = delete;
    TlsLayer& operator=(const TlsLayer&) = delete;
    // The layer owns the raw GnuTLS handle, hence no copies: two layers with one handle would free
    // it twice.
    ~TlsLayer() {
        if (priority != nullptr) gnutls_priority_deinit(priority);
    }

    // Null until make_client_config fills it in. Connections read it through the shared layer,
    // which each State holds for as long as its session lives.
    gnutls_priority_t priority = nullptr;
    std::vector<std::string> alpn;
    std::shared_ptr<const tls_config::ServerCertVerifier> verifier;
};

namespace {

// QUIC protects its Initial packets with this suite whatever the handshake later picks, so
// make_client_config insists on finding it in the profile.
constexpr std::uint16_t kQuicInitialSuite = 0x1301;  // TLS_AES_128_GCM_SHA256

// GnuTLS's priority names for the code points the profile may name. What GnuTLS has no name for is left out.
std::optional<std::string_view> gnutls_suite(std::uint16_t id) {
    // An id outside the table, such as 0x1305, gives nullopt, and priority_string then leaves that
    // suite out without an error.
    switch (id) {
        case 0x1301: return "AES-128-GCM";
        case 0x1302: return "AES-256-GCM";
        case 0x1303: return "CHACHA20-POLY1305";
        case 0x1304: return "AES-128-CCM";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> gnutls_group(std::uint16_t id) {
    switch (id) {
        case 0x0017: return "SECP256R1";
        case 0x0018: return "SECP384R1";
        case 0x0019: return "SECP521R1";
        case 0x001D: return "X25519";
        case 0x001E: return "X448";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> gnutls_signature(std::uint16_t id) {
    switch (id) {
        case 0x0403: return "ECDSA-SECP256R1-SHA256";
        case 0x0503: return "ECDSA-SECP384R1-SHA384";
        case 0x0603: return "ECDSA-SECP521R1-SHA512";
        case 0x0807: return "EDDSA-ED25519";
        case 0x0808: return "EDDSA-ED448";
        case 0x0804: return "RSA-PSS-RSAE-SHA256";
        case 0x0805: return "RSA-PSS-RSAE-SHA384";
        case 0x0806: return "RSA-PSS-RSAE-SHA512";
        case 0x0401: return "RSA-SHA256";
        case 0x0501: return "RSA-SHA384";
        case 0x0601: return "RSA-SHA512";
        default: return std::nullopt;
    }
}

// make_client_config returns a plain config and has no error channel, so a profile that cannot
// carry QUIC ends the process here.
[[noreturn]] void config_unusable() {
    std::fputs("failed to create QUIC client config\n", stderr);
    std::abort();
}

// TLS 1.3 only (QUIC has no other), the profile's TLS 1.3 suites, groups and signature schemes in its
// order, and no middlebox-compatibility records, which QUIC forbids.
std::string priority_string(const tls_config::TlsClientConfig& config) {
    // Starts from NORMAL, strips the versions and ciphers, then adds back the wanted ones. GnuTLS
    // takes the order of the additions as the order of preference: suites 0x1301 and 0x1303 append
    // ":+AES-128-GCM:+CHACHA20-POLY1305".
    std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
    for (const auto& suite : config.provider().cipher_suites) {
        if (suite.version != tls_config::ProtocolVersion::Tls13) continue;
        if (auto name = gnutls_suite(suite.id)) p += fmt::format(":+{}", *name);
    }
    // Groups, and signatures below, follow the same pattern: clear the defaults first, then add by
    // name. Clearing after adding would remove the profile's own entries.
    p += ":-GROUP-ALL";
    for (const auto& group : config.provider().kx_groups) {
        if (auto name = gnutls_group(group.id)) p += fmt::format(":+GROUP-{}", *name);
    }
    p += ":-SIGN-ALL";
    // The schemes come from the verifier, not the provider, so the server is offered just what the
    // verifier says it can check.
    for (const auto& scheme : config.verifier().supported_verify_schemes()) {
        if (auto name = gnutls_signature(scheme.id)) p += fmt::format(":+SIGN-{}", *name);
    }
    return p + ":%DISABLE_TLS13_COMPAT_MODE";
}

}  // namespace

QuicClientConfig make_client_config(const tls_config::SharedTlsClientConfig& tls) {
    const auto versions = tls->versions();
    const auto& suites = tls->provider().cipher_suites;
    // Both conditions are needed: TLS 1.3 must be enabled, and the suite of the Initial packets
    // must be in the provider's list. Either one missing aborts.
    if (std::find(versions.begin(), versions.end(), tls_config::ProtocolVersion::Tls13) == versions.end() ||
        std::none_of(suites.begin(), suites.end(),
                     [](const tls_config::CipherSuite& s) { return s.id == kQuicInitialSuite; })) {
        config_unusable();
    }
    auto layer = std::make_shared<QuicClientConfig::TlsLayer>();
    // GnuTLS parses the text during the call, so the temporary string may go afterwards. A syntax
    // error in it ends in the abort below.
    if (gnutls_priority_init2(&layer->priority, priority_string(*tls).c_str(), nullptr, 0) != GNUTLS_E_SUCCESS) {
        config_unusable();
    }
    layer->alpn = tls->alpn_protocols();
    // Shared ownership keeps the verifier alive for handshakes that outlast the caller's TLS
    // configuration.
    layer->verifier = tls->shared_verifier();
    return QuicClientConfig(std::move(layer), TransportSettings{});
}

// ---------------------------------------------------------------------------------------------------------
// Endpoint and connection state

class QuicEndpoint {
  public:
    // Takes over the bound socket, so that it can pass from the dial to the finished connection by
    // moving one pointer.
    explicit QuicEndpoint(udp::socket s) : socket(std::move(s)) {}
    udp::socket socket;
};

struct QuicConnection::State {
    State() = default;
    // A State stays at one heap address for life: ngtcp2's user data, conn_ref and the path hold
    // pointers to it or into it. Only the unique_ptr around it moves.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Users go before what they use: the ngtcp2 connection refers to the session, and the session
    // to the credentials. The null checks matter because start_connection can give up after any of
    // its steps and leaves the clean-up to this destructor.
    ~State() {
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }

    ngtcp2_crypto_conn_ref conn_ref{};  // what GnuTLS's session pointer leads the crypto callbacks to
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    // Keeps the priority, the ALPN names and the verifier alive while the session may still use
    // them.
    std::shared_ptr<const QuicClientConfig::TlsLayer> tls;
    std::string server_name;
    std::optional<std::string> refusal;  // the verifier's, when it refused the certificate
    udp::endpoint local, remote;
    // Points into `local` and `remote` above, so it is valid just as long as this State is.
    ngtcp2_path path{};
};

namespace {

using State = QuicConnection::State;

// Nanoseconds of the steady clock. The timer in Driver::step runs on the same clock, so an ngtcp2
// expiry converts to a deadline without an offset, and wall-clock changes do not disturb the
// timers.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Large enough for any datagram; ngtcp2 writes no more than the path allows into it.
constexpr std::size_t kDatagramBuffer = 64 * 1024;

// The verifier of the TLS configuration decides on the certificate in place of chain verification; GnuTLS
// still checks the server's handshake signature with the leaf's key afterwards.
int verify_certificate(gnutls_session_t session) {
    // GnuTLS hands over only the session. The way to the State is session pointer, then conn_ref,
    // then user_data, as start_connection set them up.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* st = static_cast<State*>(ref->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) {
        // The reason is kept in the State because GnuTLS passes on just an error code.
        // failure_text picks it up when ngtcp2 reports the failed handshake.
        st->refusal = "no certificate presented";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    std::vector<std::span<const std::uint8_t>> intermediates;
    // The leaf comes first and the rest follow: with a count of 3, entries 1 and 2 are the
    // intermediates, and with 1 the list stays empty. The spans borrow GnuTLS's memory and copy
    // nothing.
    for (unsigned int i = 1; i < count; ++i) intermediates.emplace_back(certs[i].data, certs[i].size);
    tls_config::ServerCertificate cert{.leaf_der = {certs[0].data, certs[0].size},
                                       .intermediates_der = std::move(intermediates),
                                       .server_name = st->server_name,
                                       .now = std::chrono::system_clock::now()};
    if (auto verdict = st->tls->verifier->verify_server_cert(cert); !verdict) {
        st->refusal = verdict.error();
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

void fill_random(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    tavik_base::random::fill({dest, len});
}

// ngtcp2 chooses the length of the ID. The stateless reset token that goes with it must be
// unpredictable too, so both are filled from the random source.
int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    tavik_base::random::fill({cid->data, cidlen});
    cid->datalen = cidlen;
    tavik_base::random::fill({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    return 0;
}

// Looks the connection up at call time, so conn_ref needs no update if `conn` is set before or
// after it.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<State*>(ref->user_data)->conn;
}

// `len` must fit ngtcp2's fixed ID buffer, which holds 20 bytes; the callers here ask for 18 and
// 17.
ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid{};
    cid.datalen = len;
    tavik_base::random::fill({cid.data, len});
    return cid;
}

TransportError gnutls_failure(int rv) {
    return TransportError::quic(gnutls_strerror(rv));
}

// A client connection to `remote` with a GnuTLS session made from `config`; nothing has been sent yet.
TransportResult<std::unique_ptr<State>> start_connection(const QuicClientConfig& config,
                                                         const tls_config::ServerName& name,
                                                         const udp::endpoint& local, const udp::endpoint& remote) {
    // Owned from the first line on, so an early return below frees whatever has been made so far.
    auto st = std::make_unique<State>();
    st->tls = config.tls();
    st->server_name = name.text;
    st->local = local;
    st->remote = remote;
    // The path refers to the State's own copies of the addresses, not to the parameters, which may
    // be gone before the next packet is written.
    st->path.local = {st->local.data(), static_cast<ngtcp2_socklen>(st->local.size())};
    st->path.remote = {st->remote.data(), static_cast<ngtcp2_socklen>(st->remote.size())};

    // ngtcp2's crypto helper supplies the TLS and packet protection callbacks; just the two random
    // ones at the end are our own. Those left null, among them the one for received stream data,
    // are not called.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = fill_random;
    callbacks.get_new_connection_id = new_connection_id;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the clock that later calls pass in, since ngtcp2 measures its time-outs
    // against it.
    settings.initial_ts = now_ts();
    // No limit on the handshake beyond the idle time-out: the caller's time-out is what bounds a dial.
    settings.handshake_timeout = UINT64_MAX;

    const TransportSettings& t = config.transport();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limits bind the server: how much it may send on the connection and on a stream, and
    // how many streams it may open. The server's own parameters limit us in the same way.
    params.initial_max_data = t.initial_max_data;
    params.initial_max_stream_data_bidi_local = t.initial_max_stream_data;
    params.initial_max_stream_data_bidi_remote = t.initial_max_stream_data;
    params.initial_max_stream_data_uni = t.initial_max_stream_data;
    params.initial_max_streams_bidi = t.initial_max_streams_bidi;
    params.initial_max_streams_uni = t.initial_max_streams_uni;
    // ngtcp2 counts in nanoseconds: a setting of 30000 ms becomes 30000 x 1000000 = 30000000000.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;

    // The first destination ID is a random one made up by the client, at least 8 bytes long by the
    // QUIC standard; the server answers with an ID of its own choosing.
    const ngtcp2_cid dcid = random_cid(18), scid = random_cid(17);
    if (int rv = ngtcp2_conn_client_new(&st->conn, &dcid, &scid, &st->path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, st.get());
        rv != 0) {
        return unexpected(TransportError::quic(ngtcp2_strerror(rv)));
    }

    if (int rv = gnutls_certificate_allocate_credentials(&st->credentials); rv != 0) return unexpected(gnutls_failure(rv));
    // Set on the credentials, so GnuTLS calls it during the handshake, once the server's
    // certificates are in.
    gnutls_certificate_set_verify_function(st->credentials, verify_certificate);
    // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
    if (int rv = gnutls_init(&st->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
        return unexpected(gnutls_failure(rv));
    }
    if (int rv = gnutls_priority_set(st->session, st->tls->priority); rv != 0) return unexpected(gnutls_failure(rv));
    // Connects GnuTLS to ngtcp2: handshake messages and traffic secrets go to the QUIC connection
    // instead of into TLS records.
    if (ngtcp2_crypto_gnutls_configure_client_session(st->session) != 0) {
        return unexpected(TransportError::quic("the TLS session cannot be set up for QUIC"));
    }
    // Has to be in place before the first handshake message, because both the crypto callbacks and
    // verify_certificate start from the session pointer.
    st->conn_ref = {.get_conn = conn_of, .user_data = st.get()};
    gnutls_session_set_ptr(st->session, &st->conn_ref);
    if (int rv = gnutls_credentials_set(st->session, GNUTLS_CRD_CERTIFICATE, st->credentials); rv != 0) {
        return unexpected(gnutls_failure(rv));
    }
    // With no protocols configured the ALPN extension is not sent. The datum type has no const,
    // hence the cast; GnuTLS copies the names, so the array need not outlive the call.
    if (!st->tls->alpn.empty()) {
        std::vector<gnutls_datum_t> protocols;
        for (const auto& p : st->tls->alpn) {
            protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                                 static_cast<unsigned int>(p.size())});
        }
        if (int rv = gnutls_alpn_set_protocols(st->session, protocols.data(),
                                               static_cast<unsigned int>(protocols.size()), 0);
            rv != 0) {
            return unexpected(gnutls_failure(rv));
        }
    }
    // TLS server name indication carries DNS names, not IP literals, so an address is not sent.
    // The verifier still gets its text through State::server_name.
    if (name.kind == tls_config::ServerName::Kind::Dns) {
        if (int rv = gnutls_server_name_set(st->session, GNUTLS_NAME_DNS, name.text.data(), name.text.size());
            rv != 0) {
            return unexpected(gnutls_failure(rv));
        }
    }
    // From here ngtcp2 can drive the session; the handshake begins when the first flush asks for a
    // packet.
    ngtcp2_conn_set_tls_native_handle(st->conn, st->session);
    return st;
}

// Printable ASCII of a peer's reason phrase; anything else becomes '?'.
std::string printable(const std::uint8_t* data, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) out += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '?';
    return out;
}

std::string alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    // GnuTLS returns null for a number it does not know, and then the number stands alone.
    return name != nullptr ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

// The text of an ngtcp2 failure of the connection `st`.
std::string failure_text(State& st, int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error cc;
            // Draining means that the peer's CONNECTION_CLOSE has arrived, so the error read here
            // is the server's, not ours.
            ngtcp2_conn_get_connection_close_error(st.conn, &cc);
            std::string what;
            // Application codes are a number space of their own and must be told apart first: an
            // application error 0x128 is not a TLS alert.
            if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
                what = fmt::format("application error {}", cc.error_code);
            } else if ((cc.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
                // QUIC carries a TLS alert as 0x100 plus its number. Code 0x128 has 0x100 above
                // the low byte, and the low byte 0x28 is alert 40; code 0xa has nothing above it
                // and is printed as a transport error.
                what = alert_text(static_cast<std::uint8_t>(cc.error_code & 0xff));
            } else {
                what = fmt::format("transport error {:#x}", cc.error_code);
            }
            if (cc.reasonlen > 0) what += ": " + printable(cc.reason, cc.reasonlen);
            return "closed by peer: " + what;
        }
        case NGTCP2_ERR_CRYPTO:
            // The verifier's own words come before the alert, which would name the kind of failure
            // but not the reason.
            if (st.refusal) return fmt::format("invalid peer certificate: {}", *st.refusal);
            if (std::uint8_t alert = ngtcp2_conn_get_tls_alert(st.conn); alert != 0) {
                return "TLS handshake failed: " + alert_text(alert);
            }
            return "TLS handshake failed";
        case NGTCP2_ERR_IDLE_CLOSE:
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            return "timed out";
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            return "the server speaks no QUIC version in common";
        default:
            return ngtcp2_strerror(rv);
    }
}

// Sends a CONNECTION_CLOSE carrying `cc`, as far as the connection can still make one; best effort.
void send_connection_close(State& st, udp::socket& socket, const ngtcp2_connection_close_error& cc) {
    // Once a close has been sent or received, no further one is made. This also covers the
    // connection's destructor running after the server has closed.
    if (ngtcp2_conn_is_in_closing_period(st.conn) || ngtcp2_conn_is_in_draining_period(st.conn)) return;
    std::array<std::uint8_t, 1500> packet;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(st.conn, nullptr, &pi, packet.data(), packet.size(), &cc, now_ts());
    // Zero or an error means no packet could be made, for instance under congestion control; the
    // server then finds out by its idle time-out.
    if (n <= 0) return;
    boost::system::error_code ignored;
    // A plain call rather than an awaited one, so the destructor can use it as well. The socket is
    // non-blocking: if the system cannot take the packet now, it is dropped.
    socket.send_to(asio::buffer(packet.data(), static_cast<std::size_t>(n)), st.remote, 0, ignored);
}

// Moves the connection forward: everything ngtcp2 has to send goes out, then whichever comes first of a
// datagram and ngtcp2's next timer is handed to ngtcp2. Every failure is Quic; an ngtcp2 failure of our own
// making tells the server with a CONNECTION_CLOSE before the dial gives up.
class Driver {
  public:
    // Holds references only, so the State and the socket must outlive the driver. The timer runs
    // on the socket's executor, which keeps both waits of step() on the same one.
    Driver(State& st, udp::socket& socket) : st_(st), socket_(socket), timer_(socket.get_executor()) {}

    asio::awaitable<TransportResult<void>> flush() {
        const std::size_t max = ngtcp2_conn_get_path_max_tx_udp_payload_size(st_.conn);
        for (;;) {
            ngtcp2_pkt_info pi{};
            // The path's limit caps the size, not the buffer: with a limit of 1200, min(1200,
            // 65536) leaves ngtcp2 1200 bytes to fill.
            auto n = ngtcp2_conn_write_pkt(st_.conn, nullptr, &pi, out_.data(), std::min(max, out_.size()), now_ts());
            if (n < 0) co_return fail(static_cast<int>(n));
            // Zero means nothing to send, or nothing that may go out at present; a later datagram
            // or timer lets it continue.
            if (n == 0) co_return TransportResult<void>{};
            // Awaited before the next round, because out_ is reused for the next packet.
            auto [ec, sent] = co_await socket_.async_send_to(asio::buffer(out_.data(), static_cast<std::size_t>(n)),
                                                             st_.remote, asio::as_tuple(asio::use_awaitable));
            (void)sent;
            if (ec) co_return unexpected(TransportError::quic(ec.message()));
        }
    }

    asio::awaitable<TransportResult<void>> step() {
        using namespace asio::experimental::awaitable_operators;
        using Clock = asio::steady_timer::clock_type;
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(st_.conn);
        // UINT64_MAX stands for no timer. Converted directly it would become -1 ns, a deadline
        // long past, and step() would wake at once again and again. An expiry that has really
        // passed does fire at once, as it should.
        timer_.expires_at(expiry == UINT64_MAX ? Clock::time_point::max()
                                               : Clock::time_point(std::chrono::nanoseconds(expiry)));
        // Waiting for readability takes no datagram, so whichever side loses the race loses nothing.
        auto woke = co_await (socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                              timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Checked before the result of the race: after a cancellation a wait ends because it was
        // cut short, not because a datagram came or a timer fell due.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return unexpected(TransportError::quic("dial abandoned"));
        }
        if (woke.index() == 0) {
            if (auto [ec] = std::get<0>(woke); ec) co_return unexpected(TransportError::quic(ec.message()));
            if (auto r = read_ready(); !r) co_return r;
        } else if (int rv = ngtcp2_conn_handle_expiry(st_.conn, now_ts()); rv != 0) {
            // Among the failures that arrive here is the idle time-out, which ngtcp2 reports when
            // its timer is handled.
            co_return fail(rv);
        }
        // Either event may leave something to send: acknowledgements, the next handshake message,
        // or a retransmission after a loss timer.
        co_return co_await flush();
    }

  private:
    // Hands ngtcp2 every datagram the socket holds; datagrams from anywhere but the server are dropped.
    TransportResult<void> read_ready() {
        for (;;) {
            udp::endpoint sender;
            boost::system::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(in_), sender, 0, ec);
            // The regular way out: the socket is drained. The socket's non-blocking mode is what
            // makes the read return here instead of holding up the thread.
            if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
            if (ec) return unexpected(TransportError::quic(ec.message()));
            // The socket is not connected, so the system delivers datagrams from other senders
            // too; address and port must both match.
            if (sender != st_.remote) continue;
            ngtcp2_pkt_info pi{};
            // Reading only updates ngtcp2's state. Replies wait for the flush at the end of
            // step(), so several datagrams can be answered together.
            if (int rv = ngtcp2_conn_read_pkt(st_.conn, &st_.path, &pi, in_.data(), n, now_ts()); rv != 0) {
                return fail(rv);
            }
        }
    }

    tavik_base::Unexpected<TransportError> fail(int rv) {
        // Worded before the close is written, while the connection is still in the state that the
        // failure left.
        std::string text = failure_text(st_, rv);
        // For these four there is nobody to tell or nothing to add: the server closed first, the
        // connection is to be dropped silently, or time ran out.
        if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_IDLE_CLOSE &&
            rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_default(&cc);
            // A failed handshake is reported with its TLS alert, sent as 0x100 plus the number, so
            // alert 42 goes out as 0x12a. Other failures are mapped by ngtcp2 from its library
            // error to a transport error code.
            if (rv == NGTCP2_ERR_CRYPTO) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &cc, ngtcp2_conn_get_tls_alert(st_.conn), nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
            }
            send_connection_close(st_, socket_, cc);
        }
        return unexpected(TransportError::quic(std::move(text)));
    }

    State& st_;
    udp::socket& socket_;
    asio::steady_timer timer_;
    // Both buffers are allocated once for the dial and reused for each packet, 128 KiB together.
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(kDatagramBuffer);
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(kDatagramBuffer);
};

// A UDP socket on the wildcard address of `remote`'s family, port chosen by the system, non-blocking for
// the reads that drain it.
TransportResult<std::unique_ptr<QuicEndpoint>> open_endpoint(const asio::any_io_executor& ex,
                                                             const udp::endpoint& remote) {
    const udp protocol = remote.protocol();
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(protocol, ec);
    // Each step runs only if the one before it succeeded, and the first error falls through to the
    // single check below; the socket closes itself on that return.
    if (!ec) {
        const auto wildcard = protocol == udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                    : asio::ip::address(asio::ip::address_v6::any());
        socket.bind(udp::endpoint(wildcard, 0), ec);
    }
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return unexpected(TransportError::quic(ec.message()));
    return std::make_unique<QuicEndpoint>(std::move(socket));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Dial and connection

asio::awaitable<TransportResult<std::unique_ptr<QuicConnection>>> connect(tavik_base::SocketAddr address,
                                                                          std::string server_name,
                                                                          QuicClientConfig config) {
    using R = TransportResult<std::unique_ptr<QuicConnection>>;
    // A cancelled dial ends through the failing operation's error value, not an exception.
    co_await asio::this_coro::throw_if_cancelled(false);

    const auto remote = detail::to_endpoint<udp::endpoint>(address);
    // Opened before the connection, because ngtcp2 needs the local address, and so the port chosen
    // by the system, for its path.
    auto endpoint = open_endpoint(co_await asio::this_coro::executor, remote);
    if (!endpoint) co_return R(unexpected(std::move(endpoint).error()));
    boost::system::error_code ec;
    const udp::endpoint local = (*endpoint)->socket.local_endpoint(ec);
    if (ec) co_return R(unexpected(TransportError::quic(ec.message())));

    auto name = tls_config::ServerName::parse(server_name);
    if (!name) co_return R(unexpected(TransportError::quic(fmt::format("invalid server name: {}", server_name))));
    auto started = start_connection(config, *name, local, remote);
    if (!started) co_return R(unexpected(std::move(started).error()));
    std::unique_ptr<State> st = std::move(*started);

    // Kept out of the coroutine frame: with the driver inside it, GCC 12 misreads the frame's release as a
    // mismatched new/delete pair (-Wmismatched-new-delete).
    auto driver = std::make_unique<Driver>(*st, (*endpoint)->socket);
    // The first flush sends the Initial packet with the ClientHello. Without it step() would wait
    // for an answer to nothing.
    if (auto r = co_await driver->flush(); !r) co_return R(unexpected(std::move(r).error()));
    while (!ngtcp2_conn_get_handshake_completed(st->conn)) {
        if (auto r = co_await driver->step(); !r) co_return R(unexpected(std::move(r).error()));
    }
    const ngtcp2_path* path = ngtcp2_conn_get_path(st->conn);
    udp::endpoint peer;
    // The endpoint's storage has room for either family, and the copied bytes include the family
    // field, so the result is IPv4 or IPv6 as the path says.
    std::memcpy(peer.data(), path->remote.addr, path->remote.addrlen);
    const tavik_base::SocketAddr remote_addr = detail::from_endpoint(peer);

    std::int64_t stream_id = -1;
    for (;;) {
        // Success ends the loop with the ID in stream_id. Being blocked is the one error worth
        // waiting on; others end the dial.
        int rv = ngtcp2_conn_open_bidi_stream(st->conn, &stream_id, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return R(unexpected(TransportError::quic(ngtcp2_strerror(rv))));
        // The server has not allowed a stream yet; its MAX_STREAMS will.
        if (auto r = co_await driver->step(); !r) co_return R(unexpected(std::move(r).error()));
    }
    // Moving the pointer leaves the State where it is, so conn_ref and the path stay valid. The
    // driver has done its last step by now.
    auto connection = std::make_unique<QuicConnection>(std::move(st), stream_id, remote_addr);
    co_return R(QuicConnection::with_endpoint(std::move(connection), std::move(*endpoint)));
}

QuicConnection::QuicConnection(std::unique_ptr<State> state, std::int64_t stream_id, tavik_base::SocketAddr remote)
    : state_(std::move(state)), stream_id_(stream_id), remote_(remote) {}

QuicConnection::~QuicConnection() {
    // The body runs before the members are destroyed, so the socket is still open for a last
    // packet. The default close error means an orderly end, not a failure. Without an endpoint
    // there is nothing to send on.
    if (state_ && endpoint_) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        send_connection_close(*state_, endpoint_->socket, cc);
    }
}

std::unique_ptr<QuicConnection> QuicConnection::with_endpoint(std::unique_ptr<QuicConnection> connection,
                                                              std::unique_ptr<QuicEndpoint> endpoint) {
    // Until this assignment the connection has no socket: local_addr gives none, and the
    // destructor sends nothing.
    connection->endpoint_ = std::move(endpoint);
    return connection;
}

std::optional<tavik_base::SocketAddr> QuicConnection::local_addr() const {
    if (!endpoint_) return std::nullopt;
    boost::system::error_code ec;
    // The socket is bound to the wildcard address, so the port is the informative part; the IP is
    // the family's unspecified one.
    auto local = endpoint_->socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return detail::from_endpoint(local);
}

TransportResult<void> QuicConnection::finish_stream() {
    if (send_finished_) return unexpected(TransportError::connection_failed("closed stream"));
    // Set before the attempt, so a second call reports a closed stream even if the first one
    // failed.
    send_finished_ = true;
    if (!endpoint_) return TransportResult<void>{};
    // Frames ngtcp2 still owes the server may fill the first packets; the FIN rides in the packet that
    // reports the (empty) stream data as consumed.
    std::array<std::uint8_t, 1500> packet;
    for (;;) {
        ngtcp2_pkt_info pi{};
        // Stays -1 when a packet has no room for the stream frame. For example, a first packet
        // with owed frames leaves -1 and is sent, then a second one reports 0 bytes consumed,
        // carries the FIN and ends the loop.
        ngtcp2_ssize consumed = -1;
        auto n = ngtcp2_conn_writev_stream(state_->conn, nullptr, &pi, packet.data(), packet.size(), &consumed,
                                           NGTCP2_WRITE_STREAM_FLAG_FIN, stream_id_, nullptr, 0, now_ts());
        // The stream can no longer be written, for instance after a reset, and this is worded like
        // a second finish.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            return unexpected(TransportError::connection_failed("closed stream"));
        }
        if (n < 0) return unexpected(TransportError::connection_failed(ngtcp2_strerror(static_cast<int>(n))));
        if (n == 0) break;  // nothing may go out now (congestion); the connection is closed a moment later
        boost::system::error_code ec;
        endpoint_->socket.send_to(asio::buffer(packet.data(), static_cast<std::size_t>(n)), state_->remote, 0, ec);
        if (ec) return unexpected(TransportError::connection_failed(ec.message()));
        if (consumed >= 0) break;
    }
    return TransportResult<void>{};
}

asio::awaitable<TransportResult<void>> QuicConnection::close() {
    // Ends the stream only, without suspending; the CONNECTION_CLOSE follows when the object is
    // destroyed.
    co_return finish_stream();
}

}  // namespace tavik_transport::quic
