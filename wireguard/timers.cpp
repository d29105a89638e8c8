// WgTunnel::update_timers: everything the tunnel does on its own, decided from the timer record at each tick.
// One tick gives at most one datagram; what else is due comes out at the next tick.

#include "wireguard/tunnel_impl.hpp"

namespace tavik_wireguard {

using Result = WgTunnelResult;

void WgTunnel::Impl::expire_sessions(Instant now) {
    // Keys past the reject time can neither send nor receive: wipe them rather than keep them around.
    for (auto* s : {&current, &previous, &next}) {
        if (*s && now - (*s)->created() >= timers::kRejectAfterTime) s->reset();
    }
    if (!current) timers.last_handshake.reset();
}

WgTunnelResult WgTunnel::Impl::update_timers(std::span<std::uint8_t> out) {
    using namespace timers;
    const Instant now = this->now();
    expire_sessions(now);

    if (handshake) {
        if (now - handshake_sent >= kRekeyTimeout + retry_jitter) {
            if (now - handshake_started >= kRekeyAttemptTime) {
                // Give up: no answer for the whole attempt time. Held packets would only be stale by the time a
                // later handshake succeeds.
                handshake.reset();
                queued.clear();
                timers.no_reply_since.reset();
                return Result::err(WgError::ConnectionExpired);
            }
            return send_initiation(out, now, false);
        }
    } else {
        const bool unanswered = timers.no_reply_since && now - *timers.no_reply_since >= kKeepaliveTimeout + kRekeyTimeout;
        // Packets wait with no session and no handshake: the one we answered was never confirmed.
        const bool stuck = !queued.empty() && !usable(current.get(), now) &&
                           (!next || now - next->created() >= kRekeyTimeout);
        if (timers.rekey_wanted || unanswered || stuck) {
            timers.no_reply_since.reset();
            return send_initiation(out, now, true);
        }
    }

    const bool session = usable(current.get(), now);
    if (session && timers.keepalive_due_from && now - *timers.keepalive_due_from >= kKeepaliveTimeout)
        return send_on_current({}, out, now);

    if (persistent_keepalive && (!timers.last_sent || now - *timers.last_sent >= *persistent_keepalive)) {
        if (session) return send_on_current({}, out, now);
        if (!handshake) return send_initiation(out, now, true);
    }
    return Result::done();
}

}  // namespace tavik_wireguard
