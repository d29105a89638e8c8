// Feeds WgTunnel::decapsulate with datagrams in every state of the tunnel: fresh, waiting for a response,
// with a session, and under load. The input's first byte picks the state and how datagrams are made:
//   bits 0-1  state (0 fresh responder, 1 initiator waiting for its response, 2 established, 3 under load)
//   bit 2     lay the datagram over a valid message of the type in bits 4-5 (XOR), so mutations stay near
//             real messages
//   bit 3     recompute mac1 for the receiver, so mutated handshakes get past mac1 into the Noise checks
// The rest is a sequence of chunks: two bytes (length, little-endian, mod 2048; a third byte of seconds to
// advance the clock), then the datagram. After each datagram the queued results are drained and the timers
// run, as the runner does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wireguard/cookie.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/tunnel.hpp"

using namespace tavik_wireguard;

namespace {

PrivateKey fixed_key(std::uint8_t seed) {
    PrivateKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

struct World {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PrivateKey ka = fixed_key(1), kb = fixed_key(2);
    PublicKey pa{}, pb{};
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
    std::vector<std::vector<std::uint8_t>> templates = std::vector<std::vector<std::uint8_t>>(4);

    WgTunnel make(const PrivateKey& k, const PublicKey& peer) {
        return std::move(WgTunnel::create(k, peer, 25, 1, WgTunnelOptions{clock, [] { return false; }})).value();
    }
    std::vector<std::uint8_t> bytes(const WgTunnelResult& r) { return {r.data.begin(), r.data.end()}; }
};

void remac(std::vector<std::uint8_t>& m, const PublicKey& receiver) {
    if (m.size() < 32) return;
    crypto::Hash key;
    const std::string_view label = cookie::kLabelMac1;
    crypto::blake2s({crypto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), receiver}, key);
    crypto::Mac mac1;
    crypto::keyed_blake2s(key, crypto::Bytes(m).first(m.size() - 32), mac1);
    std::memcpy(m.data() + m.size() - 32, mac1.data(), mac1.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    World w;
    public_key_of(w.ka, w.pa);
    public_key_of(w.kb, w.pb);
    WgTunnel a = w.make(w.ka, w.pb), b = w.make(w.kb, w.pa);
    const std::uint8_t mode = data[0];
    const int state = mode & 3;

    // Real messages of every type, and the state the input asked for.
    std::vector<std::uint8_t> packet(60, 0);
    packet[0] = 0x45;
    packet[3] = 60;
    w.templates[0] = w.bytes(a.encapsulate(packet, w.buf));  // initiation
    if (state == 3) {
        b.set_under_load([] { return true; });
        w.templates[2] = w.bytes(b.decapsulate(std::nullopt, w.templates[0], w.buf));  // cookie reply
        b.set_under_load([] { return false; });
    }
    w.templates[1] = w.bytes(b.decapsulate(std::nullopt, w.templates[0], w.buf));  // response
    if (state == 2) {
        w.templates[3] = w.bytes(a.decapsulate(std::nullopt, w.templates[1], w.buf));  // data
        b.decapsulate(std::nullopt, w.templates[3], w.buf);
    }
    if (state == 3) b.set_under_load([] { return true; });
    // State 0 and 3 feed the responder (a fresh one for 0); 1 feeds the initiator still waiting; 2 both.
    WgTunnel fresh = w.make(w.kb, w.pa);
    WgTunnel* targets[2] = {state == 0 ? &fresh : (state == 1 ? &a : &b), state == 2 ? &a : nullptr};

    std::size_t pos = 1;
    int turn = 0;
    while (pos + 3 <= size) {
        std::size_t len = (data[pos] | data[pos + 1] << 8) % 2048;
        const std::uint8_t secs = data[pos + 2];
        pos += 3;
        len = std::min(len, size - pos);
        std::vector<std::uint8_t> datagram(data + pos, data + pos + len);
        pos += len;
        WgTunnel* target = targets[1] && (turn++ & 1) ? targets[1] : targets[0];
        const PublicKey& receiver = target == &a ? w.pa : w.pb;
        if (mode & 4) {
            const auto& t = w.templates[(mode >> 4) & 3];
            std::vector<std::uint8_t> laid = t;
            for (std::size_t i = 0; i < datagram.size() && i < laid.size(); ++i) laid[i] ^= datagram[i];
            datagram = std::move(laid);
        }
        if (mode & 8) remac(datagram, receiver);
        target->decapsulate(std::nullopt, datagram, w.buf);
        for (int i = 0; i < 300 && target->decapsulate(std::nullopt, {}, w.buf).kind != WgTunnelResult::Kind::Done; ++i) {
        }
        w.clock->advance(std::chrono::seconds(secs % 64));
        target->update_timers(w.buf);
        target->encapsulate(packet, w.buf);
    }
    return 0;
}
