/*
 * Sends management calls to the backend and turns the answers into typed results. A token call
 * serialises its record into a secret body, which goes through call() and post_json() to
 * request(); that tries the endpoints through dial_and_request() until one gives an answer.
 * Failures to connect, send or read stay inside that loop until the endpoints run out, while the
 * status and the JSON are judged only afterwards, in read_reply(), so a bad status never leads to
 * another endpoint. The client's relay list is only read, and each request works on its own
 * shuffled copy of the endpoints.
 */
#include "client/backend_client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <span>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/timeout.hpp"
#include "base/utf8.hpp"
#include "transport/tls_client_stream.hpp"
#include "transport/tls_config.hpp"

namespace tavik_client::backend_client {

namespace {

namespace asio = boost::asio;
namespace tls = tavik_transport::tls;
using tavik_base::Error;
using tavik_base::fail;
using tavik_base::Result;
using tavik_base::SecretBytes;
using tavik_base::unexpected;

// The serialised text holds a token or credential in an ordinary vector. It is copied into the
// SecretBytes and then wiped, since freeing a vector leaves its bytes in memory; OPENSSL_cleanse
// is used because a plain memset before the release may be optimised away.
template <typename T>
SecretBytes json_body(const T& body) {
    std::vector<std::uint8_t> plain = tavik_base::json::to_vec(body);
    SecretBytes out(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return out;
}

// TCP and handshake failures give a chain of two texts, the outer one naming the address; a bad
// server name gives a single text. The handshake case leaves the switch for the last return, so
// every path returns a value without a default label.
Error connect_error(const tls::ConnectFailure& failure, const tavik_base::SocketAddr& address) {
    switch (failure.step) {
        case tls::ConnectStep::Tcp:
            return Error(failure.error.to_string()).context(fmt::format("TCP connect {}", address));
        case tls::ConnectStep::ServerName:
            return Error(fmt::format("ServerName: {}", failure.error.text()));
        case tls::ConnectStep::Handshake:
            break;
    }
    return Error(failure.error.to_string()).context(fmt::format("TLS handshake to {}", address));
}

// A token call's answer: status 200 exactly, then the reply record. `call` names the call in the texts.
template <typename T>
Result<T> read_reply(const BackendResponse& response, std::string_view call) {
    // Other 2xx codes fail too: a 201 with a perfectly readable record is still an error, and its
    // body ends up in the text.
    if (response.status != 200) {
        return fail("{} returned {}: {}", call, response.status,
                    tavik_base::utf8::lossy(response.body.span()));
    }
    auto reply = tavik_base::json::from_slice<T>(response.body.span());
    if (!reply) return fail("{} response parse: {}", call, reply.error().to_string());
    return std::move(*reply);
}

}  // namespace

Result<BackendClient> BackendClient::create(std::vector<RelayInfo> relays) {
    const bool any = std::any_of(relays.begin(), relays.end(),
                                 [](const RelayInfo& relay) { return !relay.mgmt_endpoints.empty(); });
    if (!any) return fail("BackendClient: no relay in the supplied list has any mgmt endpoint");
    return BackendClient(std::move(relays));
}

asio::awaitable<Result<BackendResponse>> BackendClient::post_json(std::string path, SecretBytes body) const {
    // Built outside the co_await: GCC 12 destroys a braced temporary in a co_await operand twice.
    BackendRequest post{"POST", std::move(path), "application/json", std::move(body)};
    co_return co_await request(std::move(post));
}

asio::awaitable<Result<BackendResponse>> BackendClient::request(BackendRequest request) const {
    std::vector<MgmtEndpoint> endpoints;
    for (const auto& relay : relays_) {
        endpoints.insert(endpoints.end(), relay.mgmt_endpoints.begin(), relay.mgmt_endpoints.end());
    }
    // The shuffle runs over the endpoints of all relays together, so a relay's share of first
    // tries grows with its endpoints: one that has three of four endpoints comes first in about
    // three requests out of four.
    tavik_base::random::shuffle(std::span<MgmtEndpoint>(endpoints));

    std::optional<Error> last;
    for (const auto& endpoint : endpoints) {
        // The try owns copies of what it uses: after a time-out it runs on until its cancellation lands.
        auto outcome =
            co_await tavik_base::with_timeout(kEndpointTimeout, dial_and_request(endpoint, request));
        // Two layers are unpacked here. An empty outer result means the time ran out; the inner
        // one holds either the answer or the error of the exchange.
        if (!outcome) {
            TAVIK_LOG_DEBUG(kLogTarget, fmt::format("BackendClient: mgmt endpoint {}:{} timed out",
                                                    endpoint.ip, endpoint.port));
            last = Error("timeout");
            continue;
        }
        if (*outcome) co_return std::move(**outcome);
        TAVIK_LOG_DEBUG(kLogTarget, fmt::format("BackendClient: mgmt endpoint {}:{} failed: {}", endpoint.ip,
                                                endpoint.port, outcome->error().message()));
        // Each failure replaces the one before, so the caller sees only the last; the earlier ones
        // are left in the debug log.
        last = std::move(*outcome).error();
    }
    // create() guarantees at least one endpoint, so there is a last error.
    co_return unexpected(last.value_or(Error("no mgmt endpoint")));
}

// `name` is read after the co_await, so the text behind it must outlive the whole call; the
// callers below pass string literals. `path` is copied into a string before the first suspension.
template <typename Reply>
asio::awaitable<Result<Reply>> BackendClient::call(std::string_view path, SecretBytes body,
                                                   std::string_view name) const {
    auto response = co_await post_json(std::string(path), std::move(body));
    if (!response) co_return unexpected(std::move(response).error());
    co_return read_reply<Reply>(*response, name);
}

asio::awaitable<Result<IssuedToken>> BackendClient::issue_token(tavik_base::SecretString credential) const {
    auto body = json_body(IssueTokenBody{std::move(credential)});
    co_return co_await call<IssuedToken>(kIssueTokenPath, std::move(body), "issue-token");
}

asio::awaitable<Result<IssuedToken>> BackendClient::refresh_token(tavik_base::SecretString token) const {
    auto body = json_body(RefreshTokenBody{std::move(token)});
    co_return co_await call<IssuedToken>(kRefreshTokenPath, std::move(body), "refresh-token");
}

asio::awaitable<Result<BurnReportResult>> BackendClient::report_relay_burn(
    tavik_base::SecretString token, std::string relay_id, std::optional<std::string> reason) const {
    auto body = json_body(BurnReportBody{std::move(token), std::move(relay_id), std::move(reason)});
    co_return co_await call<BurnReportResult>(kBurnReportPath, std::move(body), "burn-report");
}

asio::awaitable<Result<BackendResponse>> dial_and_request(MgmtEndpoint endpoint, BackendRequest request) {
    // A cancelled exchange ends through the failing operation's error value; its stream closes on the way
    // out.
    co_await asio::this_coro::throw_if_cancelled(false);

    auto pin = tavik_transport::tls_config::parse_hash_hex(endpoint.cert_hash);
    if (!pin) co_return fail("invalid mgmt cert_hash: {}", pin.error());
    auto config = tavik_transport::tls_config::client_tls_config_pinned_http1_only(*pin);
    const tavik_base::SocketAddr address{endpoint.ip, endpoint.port};
    // An endpoint without an SNI hands its address over as the server name. The Host line is built
    // from the address in either case.
    std::string server_name = endpoint.sni ? *endpoint.sni : endpoint.ip.to_string();

    auto stream = co_await tls::connect_stream(address, std::move(config), std::move(server_name));
    if (!stream) co_return unexpected(connect_error(stream.error(), address));

    // `parts` only points into `head` and the request body, so both must stay in place until
    // write_all has finished. A request without a body contributes an empty span.
    const std::string head = build_request_head(request, address.to_string());
    const std::array<std::span<const std::uint8_t>, 2> parts = {
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()),
        request.body ? request.body->span() : std::span<const std::uint8_t>()};
    if (auto written = co_await (*stream)->write_all(parts); !written) {
        co_return unexpected(Error(written.error().to_string()));
    }

    ResponseReader reader;
    // The reader supplies the buffer, is told how many bytes arrived, and gives a value once the
    // exchange is decided. A count of zero has no branch here; commit() judges it like any other.
    // The loop has no limit of its own and relies on the time-out around the call in request().
    for (;;) {
        auto n = co_await (*stream)->read_some(reader.prepare());
        if (!n) co_return unexpected(Error(n.error().to_string()));
        if (auto done = reader.commit(*n)) co_return std::move(*done);
    }
}

}  // namespace tavik_client::backend_client
