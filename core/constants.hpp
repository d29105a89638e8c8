#pragma once
// Values that the client and the far end (relays and the VPN server) must share byte for byte. They carry no
// meaning of their own; changing any of them breaks every session with an unchanged far end.
// docs/protocol.md repeats them for far-end implementers.

#include <array>
#include <cstdint>

namespace tavik_core::constants {

// Appended to every X25519 shared secret before hashing it into an AEAD key (the 12 ASCII bytes "tavik-e2e-v2").
inline constexpr std::array<std::uint8_t, 12> kKeyDerivationLabel = {'t', 'a', 'v', 'i', 'k', '-',
                                                                     'e', '2', 'e', '-', 'v', '2'};

// Turn key bytes into rotation amounts for the rotating transforms: s(k) = k + k / D + A.
inline constexpr std::uint8_t kRotationDivisor = 7;  // D
inline constexpr std::uint8_t kRotationAddend = 3;   // A

// Layer key l of an obfuscator adds l * S (mod 256) to every byte of the base key.
inline constexpr std::uint8_t kLayerKeyStep = 53;  // S

}  // namespace tavik_core::constants
