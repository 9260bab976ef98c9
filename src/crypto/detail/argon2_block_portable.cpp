#include <bit>

#include "crypto/detail/argon2_block.h"

namespace quintaros::crypto::pow::detail {
namespace {

// a + b + 2 * lo32(a) * lo32(b): the multiply makes each round cost memory-hard time.
inline uint64_t bla_mka(uint64_t a, uint64_t b) { return a + b + 2 * (a & 0xffffffff) * (b & 0xffffffff); }

inline void gb(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = bla_mka(a, b);
  d = std::rotr(d ^ a, 32);
  c = bla_mka(c, d);
  b = std::rotr(b ^ c, 24);
  a = bla_mka(a, b);
  d = std::rotr(d ^ a, 16);
  c = bla_mka(c, d);
  b = std::rotr(b ^ c, 63);
}

// The permutation P over the sixteen words at w[idx(0)] .. w[idx(15)].
template <class Index>
inline void permute(uint64_t* w, Index idx) {
  gb(w[idx(0)], w[idx(4)], w[idx(8)], w[idx(12)]);
  gb(w[idx(1)], w[idx(5)], w[idx(9)], w[idx(13)]);
  gb(w[idx(2)], w[idx(6)], w[idx(10)], w[idx(14)]);
  gb(w[idx(3)], w[idx(7)], w[idx(11)], w[idx(15)]);
  gb(w[idx(0)], w[idx(5)], w[idx(10)], w[idx(15)]);
  gb(w[idx(1)], w[idx(6)], w[idx(11)], w[idx(12)]);
  gb(w[idx(2)], w[idx(7)], w[idx(8)], w[idx(13)]);
  gb(w[idx(3)], w[idx(4)], w[idx(9)], w[idx(14)]);
}

}  // namespace

void compress_portable(const Block& x, const Block& y, Block& out, bool xor_into, FirstWordHint hint) {
  Block r, q;
  for (size_t i = 0; i < kBlockWords; ++i) r.v[i] = q.v[i] = x.v[i] ^ y.v[i];
  // Rows: sixteen consecutive words each. Columns: word pair i of every row.
  for (size_t row = 0; row < 8; ++row) permute(q.v, [row](size_t k) { return 16 * row + k; });
  for (size_t col = 0; col < 8; ++col) {
    permute(q.v, [col](size_t k) { return 16 * (k / 2) + 2 * col + k % 2; });
    if (col == 0) hint(q.v[0] ^ r.v[0] ^ (xor_into ? out.v[0] : 0));
  }
  if (xor_into) {
    for (size_t i = 0; i < kBlockWords; ++i) out.v[i] ^= q.v[i] ^ r.v[i];
  } else {
    for (size_t i = 0; i < kBlockWords; ++i) out.v[i] = q.v[i] ^ r.v[i];
  }
}

}  // namespace quintaros::crypto::pow::detail
