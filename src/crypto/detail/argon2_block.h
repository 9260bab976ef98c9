// The Argon2 compression G over 1024-byte blocks, one definition per instruction set.
// Internal to argon2_fill.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quintaros::crypto::pow::detail {

inline constexpr size_t kBlockWords = 128;

// A 1024-byte block as 128 little-endian 64-bit words, 64-byte aligned.
struct alignas(64) Block {
  uint64_t v[kBlockWords];
};

// Told the first word of the new block as soon as it is final, before the rest of the
// block is: the next block's reference is read from it, so its fetch can start early.
struct FirstWordHint {
  void (*fn)(const void* ctx, uint64_t word0) = nullptr;
  const void* ctx = nullptr;
  void operator()(uint64_t word0) const {
    if (fn != nullptr) fn(ctx, word0);
  }
};

// out = G(x, y), or out ^= G(x, y) when `xor_into`. `out` may be `x` or `y`.
using CompressFn = void (*)(const Block& x, const Block& y, Block& out, bool xor_into, FirstWordHint hint);

void compress_portable(const Block& x, const Block& y, Block& out, bool xor_into, FirstWordHint hint);
void compress_ssse3(const Block& x, const Block& y, Block& out, bool xor_into, FirstWordHint hint);
void compress_avx2(const Block& x, const Block& y, Block& out, bool xor_into, FirstWordHint hint);

}  // namespace quintaros::crypto::pow::detail
