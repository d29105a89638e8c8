#pragma once
// Hashes and MACs: SHA-256, BLAKE2s-256, HMAC over BLAKE2s-256 and keyed BLAKE2s. Inputs are given as a list
// of parts hashed as their concatenation, so callers need not copy them together. Every function reports
// failure (a missing algorithm, an allocation) as false; none throws.

#include <initializer_list>
#include <span>

#include "crypto/types.hpp"

namespace tavik_crypto {

bool sha256(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out);

bool blake2s(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out);

bool hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out);

// Keyed BLAKE2s with a digest of out.size() bytes (1 to 32); the size is one of the hash's parameters, so a
// short digest is not a truncated long one.
bool keyed_blake2s(Bytes key, Bytes data, std::span<std::uint8_t> out);

}  // namespace tavik_crypto
