// Keccak-f[1600], the permutation under STROBE (and so under Merlin transcripts).
//
// The state is 200 bytes read as 25 little-endian 64-bit lanes, lane (x, y) at byte
// 8·(x + 5y), as FIPS 202 lays it out. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quintaros::crypto {

using KeccakLanes = std::array<uint64_t, 25>;

// All 24 rounds in place.
void keccak_f1600(KeccakLanes& lanes) noexcept;

// The same on the byte view of the state.
void keccak_f1600(std::span<uint8_t, 200> state) noexcept;

}  // namespace quintaros::crypto
