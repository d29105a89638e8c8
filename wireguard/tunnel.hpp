#pragma once
// The engine's tunnel to one peer, free of I/O: the caller moves datagrams and IP packets, the tunnel says
// what to do next. Either side may initiate; the same object serves a client and a server.
//
//   encapsulate(ip_packet, out)      an IP packet to send: a transport datagram, or (no session yet) the packet
//                                    is queued and a handshake initiation comes out instead
//   decapsulate(source, datagram, out)
//                                    a datagram received: an IP packet for the TUN device, a handshake or cookie
//                                    message to send back, or nothing; an empty datagram fetches the next result
//                                    the tunnel holds (packets queued during a handshake, in order), Done once
//                                    none is left
//   update_timers(out)               call about once a second: handshake retries, rekeys, keepalives
//
// Every result's bytes are a view into `out`; the caller keeps `out` untouched until it has used the result.
// A buffer of 65,536 bytes is always large enough. Not thread-safe: one caller at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/error.hpp"

namespace tavik_wireguard {

struct WgTunnelResult {
    enum class Kind { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };

    Kind kind = Kind::Done;
    WgError error = WgError::InvalidPacket;  // only for Err
    std::span<const std::uint8_t> data;      // into the caller's out buffer (WriteTo*)
    tavik_base::IpAddr source;               // WriteToTunnelV4/V6: the packet's source address

    static WgTunnelResult done() { return {}; }
    static WgTunnelResult err(WgError e) { return {Kind::Err, e, {}, {}}; }
    static WgTunnelResult to_network(std::span<const std::uint8_t> d) { return {Kind::WriteToNetwork, {}, d, {}}; }
    static WgTunnelResult to_tunnel_v4(std::span<const std::uint8_t> d, tavik_base::Ipv4Addr src) {
        return {Kind::WriteToTunnelV4, {}, d, src};
    }
    static WgTunnelResult to_tunnel_v6(std::span<const std::uint8_t> d, tavik_base::Ipv6Addr src) {
        return {Kind::WriteToTunnelV6, {}, d, src};
    }
};

struct WgTunnelOptions {
    // Where time is read; the system clocks when null.
    std::shared_ptr<const Clock> clock;
    // Whether to answer handshakes that carry no valid mac2 with a cookie reply instead of doing the
    // handshake. When empty, the tunnel counts itself under load above a fixed rate of handshake messages.
    std::function<bool()> under_load;
};

using PrivateKey = tavik_base::SecretArray<32>;
using PublicKey = std::array<std::uint8_t, 32>;

class WgTunnel {
public:
    // `index` (below 2^24) distinguishes this tunnel's sessions from other tunnels' of the same caller: every
    // session index the tunnel hands out is index * 256 + a rolling counter. The preshared key is all zero.
    static tavik_base::Result<WgTunnel> create(const PrivateKey& static_private, const PublicKey& peer_public,
                                               std::optional<std::uint16_t> persistent_keepalive_secs,
                                               std::uint32_t index, WgTunnelOptions options = {});

    WgTunnel(WgTunnel&&) noexcept;
    WgTunnel& operator=(WgTunnel&&) noexcept;
    ~WgTunnel();

    WgTunnelResult encapsulate(std::span<const std::uint8_t> ip_packet, std::span<std::uint8_t> out);
    WgTunnelResult decapsulate(const std::optional<tavik_base::IpAddr>& source, std::span<const std::uint8_t> datagram,
                               std::span<std::uint8_t> out);
    WgTunnelResult update_timers(std::span<std::uint8_t> out);

    // Replaces the load check (see WgTunnelOptions::under_load).
    void set_under_load(std::function<bool()> check);

    const PublicKey& public_key() const;
    // Whether a session can carry data now.
    bool has_session() const;
    // Time since the current session's handshake completed, if there is one.
    std::optional<std::chrono::nanoseconds> time_since_handshake() const;
    // How long our handshake in flight has gone unanswered, from its first initiation (retries included),
    // if one is in flight.
    std::optional<std::chrono::nanoseconds> handshake_pending_for() const;
    // Packets waiting for a session.
    std::size_t queued_packets() const;

    struct Impl;

private:
    explicit WgTunnel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Derives the public key of a private key; false only if the crypto library fails.
bool public_key_of(const PrivateKey& priv, PublicKey& out);

}  // namespace tavik_wireguard
