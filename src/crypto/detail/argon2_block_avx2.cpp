// G on 256-bit registers. A row is four consecutive registers (v0..v3, v4..v7, ...),
// so its diagonal step is a lane rotation; a column's words sit in two 128-bit halves of
// rows 2k and 2k+1, so columns are taken in pairs and regrouped with lane swaps. Two
// permutations run side by side: each alone is one serial chain of multiplies.
#include <immintrin.h>

#include "crypto/detail/argon2_block.h"

#define QUINTAROS_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace quintaros::crypto::pow::detail {
namespace {

QUINTAROS_AVX2 __m256i bla_mka(__m256i a, __m256i b) {
  const __m256i p = _mm256_mul_epu32(a, b);
  return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(p, p));
}
QUINTAROS_AVX2 __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
QUINTAROS_AVX2 __m256i rotr24(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6,
                                                 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
QUINTAROS_AVX2 __m256i rotr16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5,
                                                 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
QUINTAROS_AVX2 __m256i rotr63(__m256i x) { return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x)); }

// The sixteen words of one permutation: a = v0..v3, b = v4..v7, c = v8..v11, d = v12..v15.
struct Quad {
  __m256i a, b, c, d;
};

// Four GBs of each of two permutations, step by step.
QUINTAROS_AVX2 void gb(Quad& s, Quad& t) {
  s.a = bla_mka(s.a, s.b), t.a = bla_mka(t.a, t.b);
  s.d = rotr32(_mm256_xor_si256(s.d, s.a)), t.d = rotr32(_mm256_xor_si256(t.d, t.a));
  s.c = bla_mka(s.c, s.d), t.c = bla_mka(t.c, t.d);
  s.b = rotr24(_mm256_xor_si256(s.b, s.c)), t.b = rotr24(_mm256_xor_si256(t.b, t.c));
  s.a = bla_mka(s.a, s.b), t.a = bla_mka(t.a, t.b);
  s.d = rotr16(_mm256_xor_si256(s.d, s.a)), t.d = rotr16(_mm256_xor_si256(t.d, t.a));
  s.c = bla_mka(s.c, s.d), t.c = bla_mka(t.c, t.d);
  s.b = rotr63(_mm256_xor_si256(s.b, s.c)), t.b = rotr63(_mm256_xor_si256(t.b, t.c));
}

// Rotates b, c, d by one, two and three words (to the diagonals) or back.
QUINTAROS_AVX2 void to_diagonals(Quad& s) {
  s.b = _mm256_permute4x64_epi64(s.b, _MM_SHUFFLE(0, 3, 2, 1));
  s.c = _mm256_permute4x64_epi64(s.c, _MM_SHUFFLE(1, 0, 3, 2));
  s.d = _mm256_permute4x64_epi64(s.d, _MM_SHUFFLE(2, 1, 0, 3));
}
QUINTAROS_AVX2 void from_diagonals(Quad& s) {
  s.b = _mm256_permute4x64_epi64(s.b, _MM_SHUFFLE(2, 1, 0, 3));
  s.c = _mm256_permute4x64_epi64(s.c, _MM_SHUFFLE(1, 0, 3, 2));
  s.d = _mm256_permute4x64_epi64(s.d, _MM_SHUFFLE(0, 3, 2, 1));
}

QUINTAROS_AVX2 void permute2(Quad& s, Quad& t) {
  gb(s, t);
  to_diagonals(s), to_diagonals(t);
  gb(s, t);
  from_diagonals(s), from_diagonals(t);
}

QUINTAROS_AVX2 __m256i lows(__m256i x, __m256i y) { return _mm256_permute2x128_si256(x, y, 0x20); }
QUINTAROS_AVX2 __m256i highs(__m256i x, __m256i y) { return _mm256_permute2x128_si256(x, y, 0x31); }

}  // namespace

__attribute__((target("avx2"))) void compress_avx2(const Block& x, const Block& y, Block& out, bool xor_into,
                                                 FirstWordHint hint) {
  constexpr size_t kRegs = kBlockWords / 4;
  alignas(64) __m256i r[kRegs], q[kRegs];
  const auto* xs = reinterpret_cast<const __m256i*>(x.v);
  const auto* ys = reinterpret_cast<const __m256i*>(y.v);
  // Rows 2k and 2k+1: registers 8k .. 8k+7.
  for (size_t k = 0; k < 4; ++k) {
    const size_t o = 8 * k;
    for (size_t i = o; i < o + 8; ++i) r[i] = _mm256_xor_si256(_mm256_load_si256(xs + i), _mm256_load_si256(ys + i));
    Quad s{r[o], r[o + 1], r[o + 2], r[o + 3]}, t{r[o + 4], r[o + 5], r[o + 6], r[o + 7]};
    permute2(s, t);
    q[o] = s.a, q[o + 1] = s.b, q[o + 2] = s.c, q[o + 3] = s.d;
    q[o + 4] = t.a, q[o + 5] = t.b, q[o + 6] = t.c, q[o + 7] = t.d;
  }
  // Columns 2k and 2k+1: register k of every row (words 16j + 4k .. 16j + 4k + 3).
  auto* os = reinterpret_cast<__m256i*>(out.v);
  for (size_t k = 0; k < 4; ++k) {
    __m256i w[8];
    for (size_t j = 0; j < 8; ++j) w[j] = q[4 * j + k];
    Quad s{lows(w[0], w[1]), lows(w[2], w[3]), lows(w[4], w[5]), lows(w[6], w[7])};
    Quad t{highs(w[0], w[1]), highs(w[2], w[3]), highs(w[4], w[5]), highs(w[6], w[7])};
    permute2(s, t);
    w[0] = lows(s.a, t.a), w[1] = highs(s.a, t.a), w[2] = lows(s.b, t.b), w[3] = highs(s.b, t.b);
    w[4] = lows(s.c, t.c), w[5] = highs(s.c, t.c), w[6] = lows(s.d, t.d), w[7] = highs(s.d, t.d);
    for (size_t j = 0; j < 8; ++j) {
      const size_t i = 4 * j + k;
      __m256i z = _mm256_xor_si256(w[j], r[i]);
      if (xor_into) z = _mm256_xor_si256(z, _mm256_load_si256(os + i));
      _mm256_store_si256(os + i, z);
    }
    if (k == 0) hint(out.v[0]);
  }
}

}  // namespace quintaros::crypto::pow::detail
