// The tagged hash behind every digest of the chain.
//
// hash_multi(tag; p1..pn) is BLAKE3 of:
//   u64le(len tag) || tag || u64le(n) || for each part: u64le(len p) || p
// Lengths are hashed, so moving a byte between parts, or changing the number of
// parts under one tag, gives an unrelated digest. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace quintaros::crypto {

using Digest = std::array<uint8_t, 32>;

Digest hash_multi(std::string_view tag, std::span<const std::span<const uint8_t>> parts);

inline Digest hash_multi(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
  return hash_multi(tag, std::span<const std::span<const uint8_t>>(parts.begin(), parts.size()));
}

// Plain BLAKE3 (no key, 32-byte output); the reference the tagged hash is checked against.
Digest blake3(std::span<const uint8_t> message);

}  // namespace quintaros::crypto
