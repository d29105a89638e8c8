#pragma once
// mac1, mac2 and cookie replies: the protocol's defence against handshake floods. Every handshake message
// carries mac1 (keyed by the receiver's public key, so only messages meant for us get any further work) and,
// once the receiver has handed us a cookie, mac2 (keyed by that cookie, which binds our source address).
// Under load a receiver answers a message without a valid mac2 with a cookie reply instead of doing the
// handshake's DH work.

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/net.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/error.hpp"
#include "wireguard/messages.hpp"

namespace tavik_wireguard::cookie {

inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";
// How long a cookie secret (ours) and a received cookie (theirs) stay good.
inline constexpr std::chrono::seconds kCookieLifetime{120};

// Keys derived from the two static public keys: ours check what the peer sends us, the peer's are for what we
// send it.
struct MacKeys {
    crypto::Hash mac1_ours{}, mac1_peer{};
    crypto::Hash cookie_ours{}, cookie_peer{};
};
bool make_mac_keys(const crypto::PublicKey& ours, const crypto::PublicKey& peer, MacKeys& out);

// The sending side: adds the macs to our handshake messages and keeps the cookie the peer gave us.
class CookieJar {
public:
    // `msg` is a whole initiation or response; mac1 and mac2 are its last 32 bytes.
    bool add_macs(const MacKeys& keys, std::span<std::uint8_t> msg, std::uint32_t sender_index, Instant now);
    // A cookie reply for the last message we sent. The cookie is taken only once per message.
    tavik_base::Result<void, WgError> consume_reply(const MacKeys& keys,
                                                    std::span<const std::uint8_t, messages::kCookieReplySize> msg,
                                                    Instant now);
    bool has_fresh_cookie(Instant now) const { return cookie_at_ && now - *cookie_at_ < kCookieLifetime; }
    void clear();

private:
    crypto::Mac cookie_{};
    std::optional<Instant> cookie_at_;
    crypto::Mac last_mac1_{};
    std::uint32_t last_sender_ = 0;
    bool reply_allowed_ = false;
};

// The receiving side: checks the macs of handshake messages and writes cookie replies.
class CookieChecker {
public:
    enum class Verdict { Accept, SendCookie };
    // InvalidMac when mac1 is wrong; SendCookie when under load and mac2 is not the one our cookie gives.
    tavik_base::Result<Verdict, WgError> check(const MacKeys& keys, std::span<const std::uint8_t> msg,
                                               const std::optional<tavik_base::IpAddr>& source, bool under_load,
                                               Instant now);
    // A cookie reply to `msg` (whose sender index the reply names).
    bool write_reply(const MacKeys& keys, std::span<const std::uint8_t> msg, std::uint32_t receiver_index,
                     const std::optional<tavik_base::IpAddr>& source, Instant now,
                     std::span<std::uint8_t, messages::kCookieReplySize> out);

private:
    bool cookie_for(const std::optional<tavik_base::IpAddr>& source, Instant now, crypto::Mac& out);

    crypto::Key secret_;
    std::optional<Instant> secret_at_;
};

}  // namespace tavik_wireguard::cookie
