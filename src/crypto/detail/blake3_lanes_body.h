// The compression of one BLAKE3 chunk for V::kLanes messages side by side, each lane of
// V one message: the round function is written once here and included by each
// instruction set's file after its target pragma, so each gets its own copy compiled
// for that set. V supplies splat, add, xor_, the four rotations, and transposes in and
// out of lane order (see blake3_lanes_sse41.cpp).
//
// Everything here has internal linkage: a definition compiled for AVX2 must never be
// the one the linker keeps for code that runs without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/detail/blake3_lanes.h"

namespace quintaros::crypto::detail::lanes {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;

template <class V>
inline __attribute__((always_inline)) void g(V* v, int a, int b, int c, int d, V mx, V my) {
  v[a] = V::add(V::add(v[a], v[b]), mx);
  v[d] = V::rot16(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot12(V::xor_(v[b], v[c]));
  v[a] = V::add(V::add(v[a], v[b]), my);
  v[d] = V::rot8(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot7(V::xor_(v[b], v[c]));
}

// cv = the chaining value after one block with words m, counter 0.
template <class V>
inline __attribute__((always_inline)) void compress(V* cv, const V* m, uint32_t block_len, uint32_t flags) {
  V v[16];
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = V::splat(kIv[i]);
  v[12] = V::splat(0);
  v[13] = V::splat(0);
  v[14] = V::splat(block_len);
  v[15] = V::splat(flags);
  // Unrolled, so every message index is a constant and the state stays in registers.
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) cv[i] = V::xor_(v[i], v[8 + i]);
}

// Each lane's message: the layout's framing, with only the children rewritten from one
// group to the next.
template <size_t L>
struct Staging {
  alignas(64) uint8_t msg[L][256];
  explicit Staging(const Layout& layout) {
    for (size_t j = 0; j < L; ++j) std::memcpy(msg[j], layout.message, sizeof msg[j]);
  }
};

// V::kLanes pairs, each hashed as the root of a one-chunk input of Blocks blocks.
template <class V, uint32_t Blocks>
inline void hash_group(const Layout& layout, Staging<V::kLanes>& st, const uint8_t* in, uint8_t* out) {
  constexpr size_t L = V::kLanes;
  for (size_t j = 0; j < L; ++j) {
    std::memcpy(st.msg[j] + layout.left_at, in + 64 * j, 32);
    std::memcpy(st.msg[j] + layout.right_at, in + 64 * j + 32, 32);
  }
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = V::splat(kIv[i]);
#pragma GCC unroll 4
  for (uint32_t b = 0; b < Blocks; ++b) {
    V m[16];
    V::load_words(st.msg, b * 64, m);
    uint32_t flags = b == 0 ? kChunkStart : 0;
    const bool last = b + 1 == Blocks;
    if (last) flags |= kChunkEnd | kRoot;
    compress(cv, m, last ? layout.last_len : 64, flags);
  }
  V::store_digests(cv, out);
}

// Whole groups on V. A tail of two pairs or more is one group on V with its idle lanes
// hashing zeros, which costs less than as many passes on P (a one-lane V); one pair
// alone goes to P.
template <class V, class P, uint32_t Blocks>
inline void hash_pairs_blocks(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count) {
  constexpr size_t L = V::kLanes;
  const size_t whole = count / L * L;
  const size_t tail = count - whole;
  const bool padded = tail >= 2;
  if (whole > 0 || padded) {
    // The padded group goes through buffers: `out` may be `in`, and neither holds a
    // whole group there.
    alignas(64) uint8_t pairs[64 * L];
    alignas(64) uint8_t digests[32 * L];
    if (padded) {
      std::memcpy(pairs, in + 64 * whole, 64 * tail);
      std::memset(pairs + 64 * tail, 0, 64 * (L - tail));
    }
    Staging<L> st(layout);
    const size_t end = padded ? whole + L : whole;
    for (size_t i = 0; i < end; i += L) {
      const bool last = i == whole;
      hash_group<V, Blocks>(layout, st, last ? pairs : in + 64 * i, last ? digests : out + 32 * i);
    }
    if (padded) {
      std::memcpy(out + 32 * whole, digests, 32 * tail);
      return;
    }
  }
  if (tail == 1) {
    Staging<P::kLanes> st(layout);
    hash_group<P, Blocks>(layout, st, in + 64 * whole, out + 32 * whole);
  }
}

// The block count is fixed per tag (two to four: the framing alone is 96 bytes): one
// copy per count keeps the block loop unrolled.
template <class V, class P>
inline void hash_pairs_with(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count) {
  switch (layout.blocks) {
    case 2: return hash_pairs_blocks<V, P, 2>(layout, in, out, count);
    case 3: return hash_pairs_blocks<V, P, 3>(layout, in, out, count);
    default: return hash_pairs_blocks<V, P, 4>(layout, in, out, count);
  }
}

// One lane in a plain word: the reference every path is checked against.
struct Scalar {
  static constexpr size_t kLanes = 1;
  uint32_t x;
  static Scalar splat(uint32_t w) { return {w}; }
  static Scalar add(Scalar a, Scalar b) { return {a.x + b.x}; }
  static Scalar xor_(Scalar a, Scalar b) { return {a.x ^ b.x}; }
  static Scalar rotr(Scalar a, int n) { return {(a.x >> n) | (a.x << (32 - n))}; }
  static Scalar rot16(Scalar a) { return rotr(a, 16); }
  static Scalar rot12(Scalar a) { return rotr(a, 12); }
  static Scalar rot8(Scalar a) { return rotr(a, 8); }
  static Scalar rot7(Scalar a) { return rotr(a, 7); }
  static uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  static void load_words(const uint8_t (*msg)[256], uint32_t at, Scalar* m) {
    for (int w = 0; w < 16; ++w) m[w] = {le32(msg[0] + at + 4 * w)};
  }
  static void store_digests(const Scalar* cv, uint8_t* out) {
    for (int i = 0; i < 8; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(cv[i].x >> (8 * k));
  }
};

}  // namespace
}  // namespace quintaros::crypto::detail::lanes
