// G on 128-bit registers: a block is 64 registers of two words, a row eight consecutive
// registers and a column every eighth one, so both halves load straight from memory.
#include <immintrin.h>

#include <utility>

#include "crypto/detail/argon2_block.h"

#define QUINTAROS_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

namespace quintaros::crypto::pow::detail {
namespace {

QUINTAROS_SSSE3 __m128i bla_mka(__m128i a, __m128i b) {
  const __m128i p = _mm_mul_epu32(a, b);
  return _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(p, p));
}
QUINTAROS_SSSE3 __m128i rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
QUINTAROS_SSSE3 __m128i rotr24(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
QUINTAROS_SSSE3 __m128i rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
QUINTAROS_SSSE3 __m128i rotr63(__m128i x) { return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }

// Two word pairs of GB side by side: (a0, b0, c0, d0) and (a1, b1, c1, d1).
QUINTAROS_SSSE3 void gb2(__m128i& a0, __m128i& b0, __m128i& c0, __m128i& d0, __m128i& a1, __m128i& b1, __m128i& c1,
                         __m128i& d1) {
  a0 = bla_mka(a0, b0), a1 = bla_mka(a1, b1);
  d0 = rotr32(_mm_xor_si128(d0, a0)), d1 = rotr32(_mm_xor_si128(d1, a1));
  c0 = bla_mka(c0, d0), c1 = bla_mka(c1, d1);
  b0 = rotr24(_mm_xor_si128(b0, c0)), b1 = rotr24(_mm_xor_si128(b1, c1));
  a0 = bla_mka(a0, b0), a1 = bla_mka(a1, b1);
  d0 = rotr16(_mm_xor_si128(d0, a0)), d1 = rotr16(_mm_xor_si128(d1, a1));
  c0 = bla_mka(c0, d0), c1 = bla_mka(c1, d1);
  b0 = rotr63(_mm_xor_si128(b0, c0)), b1 = rotr63(_mm_xor_si128(b1, c1));
}

// P over registers r[0], r[stride], ..., r[7 * stride] holding words (v0 v1), (v2 v3), ...
QUINTAROS_SSSE3 void permute(__m128i* r, size_t stride) {
  __m128i a0 = r[0], a1 = r[stride], b0 = r[2 * stride], b1 = r[3 * stride];
  __m128i c0 = r[4 * stride], c1 = r[5 * stride], d0 = r[6 * stride], d1 = r[7 * stride];
  gb2(a0, b0, c0, d0, a1, b1, c1, d1);
  // Diagonals: rotate b by one word, c by two and d by three.
  __m128i t0 = _mm_alignr_epi8(b1, b0, 8), t1 = _mm_alignr_epi8(b0, b1, 8);
  b0 = t0, b1 = t1;
  std::swap(c0, c1);
  t0 = _mm_alignr_epi8(d0, d1, 8), t1 = _mm_alignr_epi8(d1, d0, 8);
  d0 = t0, d1 = t1;
  gb2(a0, b0, c0, d0, a1, b1, c1, d1);
  t0 = _mm_alignr_epi8(b0, b1, 8), t1 = _mm_alignr_epi8(b1, b0, 8);
  b0 = t0, b1 = t1;
  std::swap(c0, c1);
  t0 = _mm_alignr_epi8(d1, d0, 8), t1 = _mm_alignr_epi8(d0, d1, 8);
  d0 = t0, d1 = t1;
  r[0] = a0, r[stride] = a1, r[2 * stride] = b0, r[3 * stride] = b1;
  r[4 * stride] = c0, r[5 * stride] = c1, r[6 * stride] = d0, r[7 * stride] = d1;
}

}  // namespace

__attribute__((target("ssse3"))) void compress_ssse3(const Block& x, const Block& y, Block& out, bool xor_into,
                                                   FirstWordHint hint) {
  constexpr size_t kRegs = kBlockWords / 2;
  alignas(64) __m128i r[kRegs], q[kRegs];
  const auto* xs = reinterpret_cast<const __m128i*>(x.v);
  const auto* ys = reinterpret_cast<const __m128i*>(y.v);
  for (size_t i = 0; i < kRegs; ++i) r[i] = q[i] = _mm_xor_si128(_mm_load_si128(xs + i), _mm_load_si128(ys + i));
  for (size_t row = 0; row < 8; ++row) permute(q + 8 * row, 1);
  for (size_t col = 0; col < 8; ++col) {
    permute(q + col, 8);
    if (col == 0) hint(static_cast<uint64_t>(_mm_cvtsi128_si64(q[0]) ^ _mm_cvtsi128_si64(r[0])) ^ (xor_into ? out.v[0] : 0));
  }
  auto* os = reinterpret_cast<__m128i*>(out.v);
  for (size_t i = 0; i < kRegs; ++i) {
    __m128i z = _mm_xor_si128(q[i], r[i]);
    if (xor_into) z = _mm_xor_si128(z, _mm_load_si128(os + i));
    _mm_store_si128(os + i, z);
  }
}

}  // namespace quintaros::crypto::pow::detail
