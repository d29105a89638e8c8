// A received downlink frame's path: deobfuscate the envelope, then open it as a session packet. The first two
// input bytes pick the path's transform combination, so every transform's inverse meets hostile bytes; the
// round trip obfuscate/deobfuscate of the same bytes must give them back.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/crypto.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "core/obfuscation/registry.hpp"

using namespace tavik_core;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto session = crypto::ClientE2eSession::create(crypto::ServerKeyPair::generate().public_key).value();
    if (size < 2) return 0;
    const auto ob = make_obfuscator(std::size_t{data[0]} << 8 | data[1]);
    const std::span<const std::uint8_t> envelope(data + 2, size - 2);

    if (auto body = ob.deobfuscate(envelope)) {
        auto plain = session.decrypt(*body);
        (void)plain;
    }
    const auto again = ob.deobfuscate(ob.obfuscate(envelope));
    if (!again || !std::equal(again->begin(), again->end(), envelope.begin(), envelope.end())) std::abort();
    return 0;
}
