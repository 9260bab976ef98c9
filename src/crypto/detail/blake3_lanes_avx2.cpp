// Eight BLAKE3 messages side by side in 256-bit registers, one 32-bit lane each; the 16-
// and 8-bit rotations are byte shuffles, the others two shifts.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/detail/blake3_lanes.h"

// Every function from here on is compiled for AVX2, the shared body's templates too.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "crypto/detail/blake3_lanes_body.h"

namespace quintaros::crypto::detail::lanes {
namespace {

// Gives the shared hashing templates their eight-lane arithmetic and their way in and out of lane
// order. For each group, load_words turns a 64-byte block of eight messages into sixteen
// registers, the rounds mix them with the adds, xors and rotations, and store_digests writes the
// result after the last block. Lane j belongs to message j throughout.
struct Avx2 {
  static constexpr size_t kLanes = 8;
  __m256i x;
  static Avx2 splat(uint32_t w) { return {_mm256_set1_epi32(static_cast<int>(w))}; }
  static Avx2 add(Avx2 a, Avx2 b) { return {_mm256_add_epi32(a.x, b.x)}; }
  static Avx2 xor_(Avx2 a, Avx2 b) { return {_mm256_xor_si256(a.x, b.x)}; }
  // The shuffle indexes within each 128-bit half, hence the repeated pattern: 0x44332211 becomes
  // 0x22114433.
  static Avx2 rot16(Avx2 a) {
    return {_mm256_shuffle_epi8(a.x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0,
                                                      1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13))};
  }
  static Avx2 rot8(Avx2 a) {
    return {_mm256_shuffle_epi8(a.x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3,
                                                      0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12))};
  }
  static Avx2 rot12(Avx2 a) { return {_mm256_or_si256(_mm256_srli_epi32(a.x, 12), _mm256_slli_epi32(a.x, 20))}; }
  static Avx2 rot7(Avx2 a) { return {_mm256_or_si256(_mm256_srli_epi32(a.x, 7), _mm256_slli_epi32(a.x, 25))}; }

  // r[k] holds eight words of one lane; afterwards r[k] holds word k of the eight lanes.
  static void transpose(__m256i* r) {
    __m256i t[8], u[8];
    for (int p = 0; p < 4; ++p) {
      t[2 * p] = _mm256_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
      t[2 * p + 1] = _mm256_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
    }
    for (int h = 0; h < 2; ++h) {
      u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]);
      u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]);
      u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
      u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
    }
    // The unpacks stay within 128-bit halves, so u[0] holds words 0 and 4 of lanes 0 to 3, and
    // u[4] those of lanes 4 to 7. Selector 0x20 joins the low halves into word 0, 0x31 the high
    // halves into word 4.
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
      r[4 + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
    }
  }
  // With at = 64 and q = 1, bytes 96 to 127 of message j fill lane j of m[8] to m[15].
  static void load_words(const uint8_t (*msg)[256], uint32_t at, Avx2* m) {
    for (int q = 0; q < 2; ++q) {
      __m256i r[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(msg[j] + at + 32 * q));
      transpose(r);
      for (int k = 0; k < 8; ++k) m[8 * q + k].x = r[k];
    }
  }
  // Transposing is its own inverse, so each register ends as one whole digest; out needs 256
  // writable bytes, at no particular alignment.
  static void store_digests(const Avx2* cv, uint8_t* out) {
    __m256i r[8];
    for (int k = 0; k < 8; ++k) r[k] = cv[k].x;
    transpose(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), r[j]);
  }
};

}  // namespace

// The processor must support AVX2. A count of 11 runs as two groups, the second padded; 9 runs as
// one group plus one Scalar pass.
void hash_pairs_avx2(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count) {
  hash_pairs_with<Avx2, Scalar>(layout, in, out, count);
}

}  // namespace quintaros::crypto::detail::lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
