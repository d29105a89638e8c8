/*
 * Moves packets between the TUN side and the network for one peer, and runs the handshakes that
 * make the session keys. An outgoing packet is encrypted on the current session or queued while a
 * handshake is started; an incoming datagram is dispatched by type to a handler that answers,
 * stores state or yields an IP packet. Sessions enter through on_response (straight to current) or
 * on_initiation (to next, promoted by the first data that decrypts on it), and the displaced
 * current becomes previous. Each entry point here reads the clock once and passes that instant
 * down. The timer fields set along the way are what update_timers later acts on.
 */
#include "wireguard/tunnel.hpp"

#include <algorithm>
#include <cstring>

#include "base/random.hpp"
#include "wireguard/tunnel_impl.hpp"

namespace tavik_wireguard {

using namespace messages;
using Result = WgTunnelResult;

namespace {

// Rounds up to a whole multiple: with 16, a 40-byte packet becomes 48, while 0 stays 0, so a
// keepalive gets no padding.
std::size_t padded_size(std::size_t n) { return (n + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple; }

std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The next timestamp after `t` (a 96-bit big-endian number), for a wall clock that stepped back.
Tai64n successor(Tai64n t) {
    // A byte that wraps to 0 carries into the one before it; the first that does not wrap ends the
    // loop. For example, a tail of 01 FF becomes 02 00.
    for (std::size_t i = t.size(); i-- > 0;) {
        if (++t[i] != 0) break;
    }
    return t;
}

// The IP packet inside decrypted transport data, without its padding.
Result classify_packet(std::span<const std::uint8_t> plain) {
    // Reads the first byte unchecked, so `plain` must not be empty; on_data returns on zero-length
    // plaintext before calling this.
    const int version = plain[0] >> 4;
    if (version == 4 && plain.size() >= 20) {
        // The IPv4 total length includes the header, so anything under 20 is malformed. It also
        // tells packet from padding: a 40-byte packet arrives as 48 bytes and first(40) cuts the
        // rest.
        const std::size_t total = load_be16(plain.data() + 2);
        if (total < 20 || total > plain.size()) return Result::err(WgError::InvalidPacket);
        tavik_base::Ipv4Addr src;
        std::memcpy(src.octets.data(), plain.data() + 12, 4);
        return Result::to_tunnel_v4(plain.first(total), src);
    }
    if (version == 6 && plain.size() >= 40) {
        // IPv6 stores the payload length without its fixed 40-byte header, so a field of 24 means
        // a 64-byte packet.
        const std::size_t total = 40 + std::size_t{load_be16(plain.data() + 4)};
        if (total > plain.size()) return Result::err(WgError::InvalidPacket);
        tavik_base::Ipv6Addr src;
        std::memcpy(src.octets.data(), plain.data() + 8, 16);
        return Result::to_tunnel_v6(plain.first(total), src);
    }
    return Result::err(WgError::InvalidPacket);
}

}  // namespace

bool public_key_of(const PrivateKey& priv, PublicKey& out) { return crypto::x25519_public(priv.span(), out); }

tavik_base::Result<WgTunnel> WgTunnel::create(const PrivateKey& static_private, const PublicKey& peer_public,
                                              std::optional<std::uint16_t> persistent_keepalive_secs,
                                              std::uint32_t index, WgTunnelOptions options) {
    // The limit lets `index << 8` fit in 32 bits with the low byte free for the slot: index 1 owns
    // 0x100 to 0x1FF.
    if (index >= (1u << 24)) return tavik_base::fail("tunnel index {} is not below 2^24", index);
    auto impl = std::make_unique<Impl>();
    // The identity must be built first, because the mac keys are derived from its static_public.
    TAVIK_TRY(noise::make_identity(static_private, peer_public, impl->id));
    if (!cookie::make_mac_keys(impl->id.static_public, peer_public, impl->mac_keys))
        return tavik_base::fail("cannot derive the mac keys");
    impl->clock = options.clock ? std::move(options.clock) : std::make_shared<SystemClock>();
    impl->under_load = std::move(options.under_load);
    // Zero seconds means the same as no value: persistent keepalives stay off.
    if (persistent_keepalive_secs && *persistent_keepalive_secs > 0)
        impl->persistent_keepalive = std::chrono::seconds(*persistent_keepalive_secs);
    impl->index_base = index << 8;
    impl->next_slot = static_cast<std::uint8_t>(tavik_base::random::next_u32());
    return WgTunnel(std::move(impl));
}

WgTunnel::WgTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here because unique_ptr can destroy an Impl only
// where its type is complete. A moved-from tunnel holds no Impl, so it may only be destroyed or
// assigned to.
WgTunnel::WgTunnel(WgTunnel&&) noexcept = default;
WgTunnel& WgTunnel::operator=(WgTunnel&&) noexcept = default;
WgTunnel::~WgTunnel() = default;

void WgTunnel::set_under_load(std::function<bool()> check) { impl_->under_load = std::move(check); }
const PublicKey& WgTunnel::public_key() const { return impl_->id.static_public; }
// A session in `next` does not count: until the peer confirms it, has_session stays false unless
// current is usable.
bool WgTunnel::has_session() const { return impl_->usable(impl_->current.get(), impl_->now()); }
std::size_t WgTunnel::queued_packets() const { return impl_->queued.size(); }

std::optional<std::chrono::nanoseconds> WgTunnel::time_since_handshake() const {
    if (!impl_->current || !impl_->timers.last_handshake) return std::nullopt;
    return impl_->now() - *impl_->timers.last_handshake;
}

std::optional<std::chrono::nanoseconds> WgTunnel::handshake_pending_for() const {
    // handshake_started keeps its old value after a handshake ends, so it means something only
    // while `handshake` is set.
    if (!impl_->handshake) return std::nullopt;
    return impl_->now() - impl_->handshake_started;
}

WgTunnelResult WgTunnel::encapsulate(std::span<const std::uint8_t> ip_packet, std::span<std::uint8_t> out) {
    Impl& t = *impl_;
    const Instant now = t.now();
    // Checked before any state changes, so a refused packet is not queued and the caller can offer
    // it again. The buffer must suit either outcome: a 40-byte packet needs 32 + 48 = 80 bytes as
    // data, but the 148 bytes of an initiation decide.
    if (out.size() < std::max(kDataOverhead + padded_size(ip_packet.size()), kInitiationSize))
        return Result::err(WgError::DestinationBufferTooSmall);
    if (t.usable(t.current.get(), now)) {
        if (t.queued.empty()) return t.send_on_current(ip_packet, out, now);
        // Packets held from the handshake go first; the caller's next calls release the rest.
        t.queue_packet(ip_packet);
        return t.release_queued(out, now);
    }
    t.queue_packet(ip_packet);
    // More traffic does not resend the initiation; retries are left to update_timers.
    if (t.handshake) return Result::done();
    // A session we just answered is about to be confirmed by the peer's first data; initiating now would only
    // cross handshakes.
    if (t.next && now - t.next->created() < timers::kRekeyTimeout) return Result::done();
    return t.send_initiation(out, now, true);
}

WgTunnelResult WgTunnel::decapsulate(const std::optional<tavik_base::IpAddr>& source,
                                     std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
    Impl& t = *impl_;
    const Instant now = t.now();
    if (datagram.empty()) return t.release_queued(out, now);
    switch (message_type(datagram)) {
        case kInitiation:
            // The handlers take fixed-size views with first<N>(), which is undefined on a shorter
            // span, so lengths are settled here. Handshake and cookie messages must match exactly;
            // data has only a minimum.
            if (datagram.size() != kInitiationSize) return Result::err(WgError::IncorrectPacketLength);
            return t.on_initiation(source, datagram, out, now);
        case kResponse:
            if (datagram.size() != kResponseSize) return Result::err(WgError::IncorrectPacketLength);
            return t.on_response(source, datagram, out, now);
        case kCookieReply:
            if (datagram.size() != kCookieReplySize) return Result::err(WgError::IncorrectPacketLength);
            return t.on_cookie_reply(datagram, now);
        case kData:
            if (datagram.size() < kDataOverhead) return Result::err(WgError::IncorrectPacketLength);
            return t.on_data(datagram, out, now);
        default: return Result::err(WgError::UnknownPacketType);
    }
}

WgTunnelResult WgTunnel::update_timers(std::span<std::uint8_t> out) { return impl_->update_timers(out); }

std::uint32_t WgTunnel::Impl::allocate_index() {
    // Skip indexes still in use, so that a burst of handshakes cannot make two live sessions share one.
    auto in_use = [&](std::uint32_t i) {
        for (const auto* s : {&current, &previous, &next}) {
            if (*s && (*s)->local_index() == i) return true;
        }
        return handshake && handshake->local_index == i;
    };
    // The slot is a single byte and wraps from 255 to 0, staying within this tunnel's range. At
    // most four indexes are in use (three sessions and one handshake), so the search among 256
    // ends.
    std::uint32_t index = index_base | next_slot++;
    while (in_use(index)) index = index_base | next_slot++;
    return index;
}

void WgTunnel::Impl::queue_packet(std::span<const std::uint8_t> packet) {
    if (queued.size() >= timers::kMaxQueuedPackets) queued.pop_front();
    queued.emplace_back(packet.begin(), packet.end());
}

// Accepts null as "not usable". The age limit is exclusive, so a session exactly 180 seconds old
// no longer sends, and can_send also rules out one whose counters are used up.
bool WgTunnel::Impl::usable(const Session* s, Instant now) const {
    return s && now - s->created() < timers::kRejectAfterTime && s->can_send();
}

// Counts as well as asks, so call it once per handshake message. A window opens with the first
// message at least a second after the previous window began; within it the 10th message is still
// fine and the 11th reports load. A caller's own check overrides the count.
bool WgTunnel::Impl::is_under_load(Instant now) {
    if (now - load_window_start >= std::chrono::seconds(1)) {
        load_window_start = now;
        load_count = 0;
    }
    ++load_count;
    if (under_load) return under_load();
    return load_count > timers::kHandshakesPerSecondUnderLoad;
}

// Any send makes a pending passive keepalive unnecessary, but only data expects an answer. The
// earliest unanswered send is kept, since overwriting it would let steady traffic postpone the
// no-reply handshake forever.
void WgTunnel::Impl::note_sent(Instant now, bool data) {
    timers.last_sent = now;
    timers.keepalive_due_from.reset();
    if (data && !timers.no_reply_since) timers.no_reply_since = now;
}

// Call only once a message has been authenticated; otherwise forged datagrams would hide a silent
// peer.
void WgTunnel::Impl::note_received(Instant now) {
    timers.last_received = now;
    timers.no_reply_since.reset();
}

WgTunnelResult WgTunnel::Impl::send_on_current(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                                               Instant now) {
    auto n = current->encrypt(packet, out);
    if (!n) return Result::err(n.error());
    // An empty packet is a keepalive, which expects no reply and so must not start the no-reply
    // wait.
    note_sent(now, !packet.empty());
    // Only the side that initiated renews by age or message count, which keeps both peers from
    // starting handshakes at once. This just sets a flag; the datagram still goes out on the old
    // session.
    if (current->initiator() &&
        (now - current->created() >= timers::kRekeyAfterTime ||
         current->next_send_counter() >= timers::kRekeyAfterMessages))
        timers.rekey_wanted = true;
    return Result::to_network(out.first(*n));
}

// Releases one packet per call, since `out` holds one result. Done can also mean that packets
// remain but no session can carry them yet.
WgTunnelResult WgTunnel::Impl::release_queued(std::span<std::uint8_t> out, Instant now) {
    if (queued.empty() || !usable(current.get(), now)) return Result::done();
    const std::vector<std::uint8_t> packet = std::move(queued.front());
    queued.pop_front();
    return send_on_current(packet, out, now);
}

WgTunnelResult WgTunnel::Impl::send_initiation(std::span<std::uint8_t> out, Instant now, bool first_attempt) {
    if (out.size() < kInitiationSize) return Result::err(WgError::DestinationBufferTooSmall);
    Tai64n ts = tai64n(clock->wall_now());
    // The peer refuses a timestamp that is not above the last one it accepted, as on_initiation
    // does here, so each must exceed its predecessor even if the wall clock stalls or steps back.
    if (ts <= last_sent_timestamp) ts = successor(last_sent_timestamp);
    // Allocated while an earlier attempt is still in `handshake`, so a retry gets a different
    // index and a late response to the old attempt fails with WrongIndex.
    const std::uint32_t index = allocate_index();
    auto msg = out.first<kInitiationSize>();
    noise::InitiatorState state;
    // The macs cover the finished message bytes, so they come second. State is committed only
    // after both steps succeed, leaving an earlier attempt intact on failure.
    if (!noise::write_initiation(id, index, ts, msg, state) || !jar.add_macs(mac_keys, msg, index, now))
        return Result::err(WgError::CryptoFailure);
    last_sent_timestamp = ts;
    handshake = std::move(state);
    handshake_sent = now;
    // Retries keep the original start, so the time spent on the whole attempt can be measured.
    if (first_attempt) handshake_started = now;
    // Drawn afresh for each attempt, up to 333 ms, so that two peers whose initiations cross do
    // not keep retrying in step.
    retry_jitter = std::chrono::nanoseconds(static_cast<std::int64_t>(
        tavik_base::random::uniform_index(static_cast<std::size_t>(timers::kRekeyTimeoutJitterMax.count()) + 1)));
    timers.rekey_wanted = false;
    note_sent(now, false);
    return Result::to_network(msg);
}

std::optional<WgTunnelResult> WgTunnel::Impl::screen_handshake(const std::optional<tavik_base::IpAddr>& source,
                                                               std::span<const std::uint8_t> msg,
                                                               std::uint32_t sender_index, std::span<std::uint8_t> out,
                                                               Instant now) {
    // Runs before any key agreement, so a message with a bad mac costs little. It still counts
    // towards the load.
    auto verdict = checker.check(mac_keys, msg, source, is_under_load(now), now);
    if (!verdict) return Result::err(verdict.error());
    if (*verdict == cookie::CookieChecker::Verdict::Accept) return std::nullopt;
    if (out.size() < kCookieReplySize) return Result::err(WgError::DestinationBufferTooSmall);
    auto reply = out.first<kCookieReplySize>();
    // The reply goes to the index the sender chose, and no session or timer state changes: the
    // sender has to come back with a valid mac2.
    if (!checker.write_reply(mac_keys, msg, sender_index, source, now, reply)) return Result::err(WgError::CryptoFailure);
    return Result::to_network(reply);
}

WgTunnelResult WgTunnel::Impl::on_initiation(const std::optional<tavik_base::IpAddr>& source,
                                             std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                             Instant now) {
    if (out.size() < kResponseSize) return Result::err(WgError::DestinationBufferTooSmall);
    const auto body = msg.first<kInitiationSize>();
    if (auto r = screen_handshake(source, msg, load_le32(msg.data() + initiation::kSender), out, now)) return *r;
    noise::ReceivedInitiation init;
    if (auto r = noise::read_initiation(id, body, init); !r) return Result::err(r.error());
    // The timestamp is encrypted, so it can be compared only after read_initiation. An equal one
    // is refused too, which stops a replayed initiation.
    if (last_received_timestamp && init.timestamp <= *last_received_timestamp)
        return Result::err(WgError::WrongTai64nTimestamp);
    if (last_initiation_received && now - *last_initiation_received < timers::kMinInitiationInterval)
        return Result::err(WgError::HandshakeFlood);

    const std::uint32_t index = allocate_index();
    auto reply = out.first<kResponseSize>();
    noise::SessionKeys keys;
    if (!noise::write_response(id, init, index, reply, keys) || !jar.add_macs(mac_keys, reply, index, now))
        return Result::err(WgError::CryptoFailure);
    auto session = Session::create(keys, now);
    if (!session) return Result::err(WgError::CryptoFailure);
    // Held apart from current, because the peer has not yet shown that it has the new keys; our
    // data stays on the old session meanwhile. A newer initiation replaces an unconfirmed one.
    next = std::move(session);
    // Recorded only once the response is complete, so an initiation that failed on the way can
    // still be accepted when it arrives again.
    last_received_timestamp = init.timestamp;
    last_initiation_received = now;
    note_received(now);
    note_sent(now, false);
    return Result::to_network(reply);
}

WgTunnelResult WgTunnel::Impl::on_response(const std::optional<tavik_base::IpAddr>& source,
                                           std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                           Instant now) {
    // Completing the handshake immediately emits a packet, so room for it is checked before the
    // handshake state is consumed. With an empty queue, the bare overhead of a keepalive is
    // enough.
    if (out.size() < kDataOverhead + padded_size(queued.empty() ? 0 : queued.front().size()))
        return Result::err(WgError::DestinationBufferTooSmall);
    if (auto r = screen_handshake(source, msg, load_le32(msg.data() + response::kSender), out, now)) return *r;
    if (!handshake) return Result::err(WgError::UnexpectedPacket);
    if (load_le32(msg.data() + response::kReceiver) != handshake->local_index) return Result::err(WgError::WrongIndex);
    noise::SessionKeys keys;
    // A response that fails here leaves `handshake` in place, so a forgery cannot end the attempt
    // and the genuine response still works.
    if (auto r = noise::read_response(id, *handshake, msg.first<kResponseSize>(), keys); !r)
        return Result::err(r.error());
    auto session = Session::create(keys, now);
    if (!session) return Result::err(WgError::CryptoFailure);
    // Must precede the next assignment, which would destroy the old session and with it the
    // ability to decrypt its late packets. The older previous is dropped.
    previous = std::move(current);
    current = std::move(session);
    handshake.reset();
    timers.last_handshake = now;
    timers.rekey_wanted = false;
    note_received(now);
    // The first transport message confirms the session to the responder: a held packet, or else a keepalive.
    if (!queued.empty()) return release_queued(out, now);
    return send_on_current({}, out, now);
}

// Only stores the cookie, which a later add_macs can use for mac2. Nothing is resent now; the
// ordinary retry carries it.
WgTunnelResult WgTunnel::Impl::on_cookie_reply(std::span<const std::uint8_t> msg, Instant now) {
    if (auto r = jar.consume_reply(mac_keys, msg.first<kCookieReplySize>(), now); !r) return Result::err(r.error());
    return Result::done();
}

WgTunnelResult WgTunnel::Impl::on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now) {
    const std::uint32_t receiver = load_le32(msg.data() + data::kReceiver);
    // Points at the owning member rather than the session, so that the code below can tell whether
    // it was `next` and move it.
    std::unique_ptr<Session>* slot = nullptr;
    for (auto* s : {&current, &previous, &next}) {
        if (*s && (*s)->local_index() == receiver) slot = s;
    }
    if (!slot) return Result::err(WgError::WrongIndex);
    Session& session = **slot;
    // Refuses by age even if the session has not been removed yet, and before any decryption.
    if (now - session.created() >= timers::kRejectAfterTime) return Result::err(WgError::NoCurrentSession);
    auto n = session.decrypt(msg, out);
    if (!n) return Result::err(n.error());
    // Reached only after a successful decrypt, so a forged packet bearing the right index cannot
    // promote the session.
    if (slot == &next) {
        // The peer used the session we answered: it is confirmed and replaces ours.
        previous = std::move(current);
        current = std::move(next);
        timers.last_handshake = now;
        // `next` is null after the move, so the slot must follow the session to current before it
        // is dereferenced below.
        slot = &current;
    }
    note_received(now);
    // The threshold is 180 - 10 - 5 = 165 seconds, which leaves time for a handshake before the
    // keys are refused.
    if ((*slot)->initiator() && now - (*slot)->created() >= timers::kRekeyOnReceive) timers.rekey_wanted = true;
    if (*n == 0) return Result::done();  // a keepalive
    // Only the first data since our last send starts this wait; later packets do not push it back.
    // Keepalives have already returned above, otherwise two idle peers would answer each other's
    // without end.
    if (!timers.keepalive_due_from) timers.keepalive_due_from = now;
    return classify_packet(out.first(*n));
}

}  // namespace tavik_wireguard
