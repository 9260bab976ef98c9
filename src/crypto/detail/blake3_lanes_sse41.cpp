// Four BLAKE3 messages side by side in 128-bit registers, one 32-bit lane each; the 16-
// and 8-bit rotations are byte shuffles, the others two shifts.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/detail/blake3_lanes.h"

// Every function from here on is compiled for SSE4.1, the shared body's templates too.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

#include "crypto/detail/blake3_lanes_body.h"

namespace quintaros::crypto::detail::lanes {
namespace {

struct Sse41 {
  static constexpr size_t kLanes = 4;
  __m128i x;
  static Sse41 splat(uint32_t w) { return {_mm_set1_epi32(static_cast<int>(w))}; }
  static Sse41 add(Sse41 a, Sse41 b) { return {_mm_add_epi32(a.x, b.x)}; }
  static Sse41 xor_(Sse41 a, Sse41 b) { return {_mm_xor_si128(a.x, b.x)}; }
  static Sse41 rot16(Sse41 a) {
    return {_mm_shuffle_epi8(a.x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13))};
  }
  static Sse41 rot8(Sse41 a) {
    return {_mm_shuffle_epi8(a.x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12))};
  }
  static Sse41 rot12(Sse41 a) { return {_mm_or_si128(_mm_srli_epi32(a.x, 12), _mm_slli_epi32(a.x, 20))}; }
  static Sse41 rot7(Sse41 a) { return {_mm_or_si128(_mm_srli_epi32(a.x, 7), _mm_slli_epi32(a.x, 25))}; }

  // r[k] holds four words of one lane; afterwards r[k] holds word k of the four lanes.
  static void transpose(__m128i* r) {
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
  }
  static void load_words(const uint8_t (*msg)[256], uint32_t at, Sse41* m) {
    for (int q = 0; q < 4; ++q) {
      __m128i r[4];
      for (int j = 0; j < 4; ++j) r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(msg[j] + at + 16 * q));
      transpose(r);
      for (int k = 0; k < 4; ++k) m[4 * q + k].x = r[k];
    }
  }
  static void store_digests(const Sse41* cv, uint8_t* out) {
    for (int half = 0; half < 2; ++half) {
      __m128i r[4];
      for (int k = 0; k < 4; ++k) r[k] = cv[4 * half + k].x;
      transpose(r);
      for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j + 16 * half), r[j]);
    }
  }
};

}  // namespace

void hash_pairs_sse41(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count) {
  hash_pairs_with<Sse41, Scalar>(layout, in, out, count);
}

}  // namespace quintaros::crypto::detail::lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
