/*
 * Writes and checks the two macs at the end of a handshake message and handles the cookies that
 * key the second one. When sending, add_macs fills in both and remembers mac1 and the sender
 * index; consume_reply needs these to match and open a cookie reply, whose cookie then keys mac2
 * in later messages. When receiving, check gives a verdict, and write_reply makes the reply that
 * SendCookie asks for. Both recompute the cookie through cookie_for from one secret and the source
 * address, so nothing is stored per sender.
 */
#include "wireguard/cookie.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "base/random.hpp"

namespace tavik_wireguard::cookie {
namespace {

using crypto::Bytes;

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// mac1 covers everything before it; mac2 everything before it, mac1 included.
Bytes before_mac1(std::span<const std::uint8_t> msg) { return msg.first(msg.size() - 2 * crypto::kMacSize); }
// Callers must pass a message that holds both macs, as the unsigned subtraction wraps on a shorter
// one. With 148 bytes, mac1 covers the first 116 and mac2 the first 132.
Bytes before_mac2(std::span<const std::uint8_t> msg) { return msg.first(msg.size() - crypto::kMacSize); }

}  // namespace

// Stops at the first failing hash, so after false `out` may be partly filled and must not be used.
bool make_mac_keys(const crypto::PublicKey& ours, const crypto::PublicKey& peer, MacKeys& out) {
    return crypto::blake2s({text(kLabelMac1), ours}, out.mac1_ours) &&
           crypto::blake2s({text(kLabelMac1), peer}, out.mac1_peer) &&
           crypto::blake2s({text(kLabelCookie), ours}, out.cookie_ours) &&
           crypto::blake2s({text(kLabelCookie), peer}, out.cookie_peer);
}

bool CookieJar::add_macs(const MacKeys& keys, std::span<std::uint8_t> msg, std::uint32_t sender_index, Instant now) {
    if (msg.size() < 2 * crypto::kMacSize) return false;
    std::uint8_t* mac1 = msg.data() + msg.size() - 2 * crypto::kMacSize;
    std::uint8_t* mac2 = mac1 + crypto::kMacSize;
    // mac1 has to be in place before mac2 is computed, because mac2 covers it.
    if (!crypto::keyed_blake2s(keys.mac1_peer, before_mac1(msg), std::span<std::uint8_t, crypto::kMacSize>(mac1, crypto::kMacSize)))
        return false;
    // Without a fresh cookie mac2 goes out as zeros.
    std::memset(mac2, 0, crypto::kMacSize);
    if (has_fresh_cookie(now) &&
        !crypto::keyed_blake2s(cookie_, before_mac2(msg), std::span<std::uint8_t, crypto::kMacSize>(mac2, crypto::kMacSize)))
        return false;
    // Recorded only once both macs succeeded, so a failed call leaves the earlier message as the
    // one a reply can answer.
    std::memcpy(last_mac1_.data(), mac1, crypto::kMacSize);
    last_sender_ = sender_index;
    reply_allowed_ = true;
    return true;
}

tavik_base::Result<void, WgError> CookieJar::consume_reply(const MacKeys& keys,
                                                           std::span<const std::uint8_t, messages::kCookieReplySize> msg,
                                                           Instant now) {
    using namespace messages;
    if (!reply_allowed_) return tavik_base::unexpected(WgError::UnexpectedPacket);
    if (load_le32(msg.data() + cookie_reply::kReceiver) != last_sender_) return tavik_base::unexpected(WgError::WrongIndex);
    crypto::Mac cookie;
    // The mac1 we sent is the associated data, so a reply made for another message fails to open.
    // The result goes to a local first, which keeps the old cookie on failure and leaves the reply
    // slot open for the genuine answer.
    if (!crypto::xaead_open(keys.cookie_peer, Bytes(msg.data() + cookie_reply::kNonce, crypto::kXNonceSize),
                            Bytes(msg.data() + cookie_reply::kCookie, crypto::kMacSize + crypto::kTagSize), last_mac1_,
                            cookie.data()))
        return tavik_base::unexpected(WgError::InvalidAeadTag);
    cookie_ = cookie;
    // Freshness counts from when the reply arrived, not from when the peer drew its secret.
    cookie_at_ = now;
    reply_allowed_ = false;
    return {};
}

void CookieJar::clear() {
    OPENSSL_cleanse(cookie_.data(), cookie_.size());
    cookie_at_.reset();
    reply_allowed_ = false;
}

tavik_base::Result<CookieChecker::Verdict, WgError> CookieChecker::check(const MacKeys& keys,
                                                                         std::span<const std::uint8_t> msg,
                                                                         const std::optional<tavik_base::IpAddr>& source,
                                                                         bool under_load, Instant now) {
    crypto::Mac expected;
    if (!crypto::keyed_blake2s(keys.mac1_ours, before_mac1(msg), expected)) return tavik_base::unexpected(WgError::CryptoFailure);
    const std::uint8_t* mac1 = msg.data() + msg.size() - 2 * crypto::kMacSize;
    // Compared in constant time, so timing does not reveal how many leading bytes matched.
    if (CRYPTO_memcmp(expected.data(), mac1, crypto::kMacSize) != 0) return tavik_base::unexpected(WgError::InvalidMac);
    if (!under_load) return Verdict::Accept;
    crypto::Mac cookie;
    if (!cookie_for(source, now, cookie) || !crypto::keyed_blake2s(cookie, before_mac2(msg), expected))
        return tavik_base::unexpected(WgError::CryptoFailure);
    const std::uint8_t* mac2 = mac1 + crypto::kMacSize;
    // A changed source address or a replaced secret also ends in SendCookie, since the recomputed
    // cookie then differs.
    return CRYPTO_memcmp(expected.data(), mac2, crypto::kMacSize) == 0 ? Verdict::Accept : Verdict::SendCookie;
}

bool CookieChecker::write_reply(const MacKeys& keys, std::span<const std::uint8_t> msg, std::uint32_t receiver_index,
                                const std::optional<tavik_base::IpAddr>& source, Instant now,
                                std::span<std::uint8_t, messages::kCookieReplySize> out) {
    using namespace messages;
    crypto::Mac cookie;
    if (!cookie_for(source, now, cookie)) return false;
    store_le32(out.data(), kCookieReply);
    store_le32(out.data() + cookie_reply::kReceiver, receiver_index);
    std::uint8_t* nonce = out.data() + cookie_reply::kNonce;
    tavik_base::random::fill(std::span<std::uint8_t>(nonce, crypto::kXNonceSize));
    // The sender kept this same mac1 and needs it to open the reply.
    const Bytes mac1(msg.data() + msg.size() - 2 * crypto::kMacSize, crypto::kMacSize);
    return crypto::xaead_seal(keys.cookie_ours, Bytes(nonce, crypto::kXNonceSize), cookie, mac1,
                              out.data() + cookie_reply::kCookie);
}

bool CookieChecker::cookie_for(const std::optional<tavik_base::IpAddr>& source, Instant now, crypto::Mac& out) {
    // The secret is replaced lazily, on the first call at or after 120 s, and the old one is not
    // kept. A cookie issued 100 s into a secret's life therefore matches for less than 20 s more.
    if (!secret_at_ || now - *secret_at_ >= kCookieLifetime) {
        tavik_base::random::fill(secret_.span());
        secret_at_ = now;
    }
    // The cookie binds the sender's address; without one (a caller that does not know it) it binds nothing
    // but still proves the sender can receive our replies.
    Bytes addr;
    if (source) addr = source->is_v4() ? Bytes(source->v4().octets) : Bytes(source->v6().octets);
    return crypto::keyed_blake2s(secret_.span(), addr, out);
}

}  // namespace tavik_wireguard::cookie
