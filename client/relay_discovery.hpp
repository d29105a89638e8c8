#pragma once
// The records through which the client knows its relays: the relay itself, its data endpoints (which carry
// the tavik traffic), its management endpoints (routes to the management API) and the transport a data
// endpoint speaks.
//
// Endpoint, MgmtEndpoint and EndpointTransport are read with the project's one typed JSON reader, inside
// the relay entries of the configuration file and of the session-init reply; the same rules hold for both.
// RelayInfo has no JSON form: the front end builds it from a relay entry field for field. None of these is
// ever written out. The order of a relay list matters: path i of a session rides relay i.
//
// The readers check only what a record cannot do without: a valid IPv4/IPv6 address, a 16-bit port, one of
// the two transports. A `cert_hash` of the wrong form reads; it is refused where it is used (dial or
// management request), so one bad pin costs that endpoint, not the whole document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/net.hpp"

namespace tavik_client::relay_discovery {

enum class EndpointTransport : std::uint8_t {
    Wss,   // WebSocket over TLS: the only transport the client dials
    Grpc,  // accepted in records; left out of path dialling
};

// "Wss" or "Grpc": how messages print a transport.
std::string_view display_name(EndpointTransport transport);

inline auto json_enum(std::type_identity<EndpointTransport>) {
    return tavik_base::json::variants<EndpointTransport>(
        "EndpointTransport", {{"wss", EndpointTransport::Wss}, {"grpc", EndpointTransport::Grpc}});
}

// A data endpoint of a relay.
struct Endpoint {
    tavik_base::IpAddr ip;
    std::uint16_t port = 0;
    EndpointTransport transport = EndpointTransport::Wss;
    // TLS server name and the host of the WebSocket request; none: the address's text form.
    std::optional<std::string> sni;
    // Server name for the TLS handshake only (domain fronting); the request's host keeps the `sni` rule.
    std::optional<std::string> front_sni;
    // SHA-256 of the leaf certificate as 64 hex characters; its form is checked only when dialled.
    std::string cert_hash;

    bool operator==(const Endpoint&) const = default;
};

inline auto json_record(std::type_identity<Endpoint>) {
    namespace j = tavik_base::json;
    return j::record<Endpoint>("Endpoint", j::field("ip", &Endpoint::ip), j::field("port", &Endpoint::port),
                               j::field("transport", &Endpoint::transport), j::field("sni", &Endpoint::sni),
                               j::field("front_sni", &Endpoint::front_sni),
                               j::field("cert_hash", &Endpoint::cert_hash));
}

// A management endpoint of a relay: one route to the management API.
struct MgmtEndpoint {
    tavik_base::IpAddr ip;
    std::uint16_t port = 0;
    // TLS server name of management requests; none: the address's text form. Never the Host header.
    std::optional<std::string> sni;
    // SHA-256 pin of the leaf certificate; its form is checked only when a request is made.
    std::string cert_hash;

    bool operator==(const MgmtEndpoint&) const = default;
};

inline auto json_record(std::type_identity<MgmtEndpoint>) {
    namespace j = tavik_base::json;
    return j::record<MgmtEndpoint>("MgmtEndpoint", j::field("ip", &MgmtEndpoint::ip),
                                   j::field("port", &MgmtEndpoint::port), j::field("sni", &MgmtEndpoint::sni),
                                   j::field("cert_hash", &MgmtEndpoint::cert_hash));
}

// One relay. It owns all its texts and lists, so a copy is a deep copy that shares nothing.
struct RelayInfo {
    std::string id;      // names the relay in log events, failure texts and burn reports
    std::string region;  // may be empty
    std::vector<Endpoint> endpoints;
    std::vector<MgmtEndpoint> mgmt_endpoints;  // may be empty
    std::optional<std::string> camouflage_domain;

    bool operator==(const RelayInfo&) const = default;
};

}  // namespace tavik_client::relay_discovery
