// A received downlink frame's path: deobfuscate the envelope, then open it as a session packet.
//
// The first two input bytes pick the path's transform combination, so every transform's inverse meets hostile
// bytes. The rest is used twice:
// - as a hostile envelope: deobfuscate must not crash, obfuscate/deobfuscate must give the bytes back, and
//   the session must refuse the body without crashing;
// - as a script for a far end: each 3-byte step (counter high, counter low, flags) seals a genuine packet
//   with that counter (damaged when flag bit 0 is set), sends it through the obfuscator and into the session,
//   and the session's answer must be the one a plain model of the replay window gives.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/crypto.hpp"
#include "crypto/aead.hpp"
#include "crypto/x25519.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "core/obfuscation/registry.hpp"

using namespace tavik_core;
using Bytes = std::vector<std::uint8_t>;

namespace {

obfuscation::obfuscator::Obfuscator make_obfuscator(std::size_t choice) {
    const auto& reg = obfuscation::registry::FunctionRegistry::shared();
    const auto& list = reg.combos[choice % 3];
    types::ObfuscationParams p;
    p.function_combo = list[(choice / 3) % list.size()];
    p.layers = static_cast<std::uint8_t>(p.function_combo.size());
    p.key.resize(32);
    for (std::size_t i = 0; i < p.key.size(); ++i) p.key[i] = static_cast<std::uint8_t>(i * 37 + choice);
    p.max_padding = 16;
    p.fn_initor = types::FunctionInitializers::make_default();
    return obfuscation::obfuscator::Obfuscator::create(std::move(p)).value();
}

void check(bool ok) {
    if (!ok) std::abort();
}

// What the session must answer, from the accepted counters alone.
struct WindowModel {
    bool initialised = false;
    std::uint64_t highest = 0;
    std::set<std::uint64_t> accepted;

    // The refusal the window owes this counter, if any (before the packet is opened).
    std::optional<crypto::CryptoError> refusal(std::uint64_t c) const {
        if (!initialised || c > highest) return std::nullopt;
        if (highest - c >= 64) return crypto::CryptoError::outside_replay_window(c, highest);
        if (accepted.count(c)) return crypto::CryptoError::replayed(c, highest);
        return std::nullopt;
    }
    void accept(std::uint64_t c) {
        accepted.insert(c);
        if (!initialised || c > highest) highest = c;
        initialised = true;
    }
};

void run_script(const obfuscation::obfuscator::Obfuscator& ob, std::span<const std::uint8_t> script) {
    static const auto server = crypto::ServerKeyPair::generate();
    auto session = crypto::ClientE2eSession::create(server.public_key).value();
    crypto::Key shared;
    if (!tavik_crypto::x25519(server.secret.span(), session.client_public(), shared)) std::abort();
    auto far = tavik_crypto::ChaCha20Poly1305::create(crypto::derive_key(shared.span()).span()).value();
    WindowModel model;
    for (std::size_t i = 0; i + 3 <= script.size() && i < 3 * 64; i += 3) {
        const std::uint64_t counter = std::uint64_t{script[i]} << 8 | script[i + 1];
        const bool damaged = script[i + 2] & 1;
        const Bytes plaintext{script[i + 2], script[i]};

        Bytes packet(plaintext.size() + crypto::kSessionOverhead, 0);
        for (int b = 0; b < 8; ++b) packet[4 + b] = static_cast<std::uint8_t>(counter >> (8 * b));
        check(far.seal(std::span<const std::uint8_t, 12>(packet.data(), 12), {}, plaintext,
                       std::span(packet).subspan(12)));
        if (damaged) packet[12] ^= 0x01;

        const auto body = ob.deobfuscate(ob.obfuscate(packet));
        check(body && *body == packet);
        auto result = session.decrypt(*body);

        if (auto refusal = model.refusal(counter)) {
            check(!result && result.error() == *refusal);
        } else if (damaged) {
            check(!result && result.error() == crypto::CryptoError::decryption_failed());
        } else {
            check(result && *result == plaintext);
            model.accept(counter);
        }
        check(session.recv_initialised() == model.initialised && session.recv_highest() == model.highest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto hostile_target =
        crypto::ClientE2eSession::create(crypto::ServerKeyPair::generate().public_key).value();
    if (size < 2) return 0;
    const auto ob = make_obfuscator(std::size_t{data[0]} << 8 | data[1]);
    const std::span<const std::uint8_t> rest(data + 2, size - 2);

    if (auto body = ob.deobfuscate(rest)) {
        // Without the key no body can pass authentication.
        check(!hostile_target.decrypt(*body));
    }
    const auto again = ob.deobfuscate(ob.obfuscate(rest));
    check(again && std::equal(again->begin(), again->end(), rest.begin(), rest.end()));

    run_script(ob, rest);
    return 0;
}
