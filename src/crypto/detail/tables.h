// Precomputed tables of fixed points, built once (thread-safe static initialisation)
// and read only afterwards.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "crypto/detail/edwards.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto::detail {

// Constant-time k*P for a fixed P: rows[i][j] = (j+1) * 256^i * P in affine form.
class RadixTable {
 public:
  explicit RadixTable(const Point& p);
  Point mul(const Scalar& k) const;

 private:
  std::array<std::array<Affine, 8>, 32> rows_;
};

// Odd multiples P, 3P, ..., (2^(w-1) - 1)P in affine form, for width-w NAF (vartime);
// odd_wide holds the same in four-limb form when the processor can use it.
struct AffineNafTable {
  AffineNafTable(const Point& p, int w);
  int width;
  std::vector<Affine> odd;
  std::vector<BasicAffine<field64::Fe>> odd_wide;
  const BasicAffine<field64::Fe>* wide_data() const { return odd_wide.empty() ? nullptr : odd_wide.data(); }
};

// Odd multiples P, 3P, ..., 15P in cached form, for width-5 NAF of points seen once
// (no inversion to amortise, no allocation). When the four-limb field is chosen the
// multiples are computed on it and odd_wide holds them too.
struct CachedNafTable {
  explicit CachedNafTable(const Point& p);
  std::array<Cached, 8> odd;
  std::array<BasicCached<field64::Fe>, 8> odd_wide;
  bool has_wide = false;
  const BasicCached<field64::Fe>* wide_data() const { return has_wide ? odd_wide.data() : nullptr; }
};

const RadixTable& base_radix_table();
const RadixTable& h_radix_table();
const AffineNafTable& base_naf_table();  // width 8
const AffineNafTable& h_naf_table();     // width 8
// The same for 2^128 * B and 2^128 * H, so a 253-bit scalar splits into two 128-bit halves.
const AffineNafTable& base_high_naf_table();
const AffineNafTable& h_high_naf_table();

// One term of an interleaved (Straus) sum: digits and one of the two tables.
struct NafTerm {
  std::array<int8_t, 256> naf;
  const Affine* affine = nullptr;  // used when set
  const BasicAffine<field64::Fe>* affine_wide = nullptr;  // the same table in four-limb form, if at hand
  const Cached* cached = nullptr;
  const BasicCached<field64::Fe>* cached_wide = nullptr;  // the same table in four-limb form, if at hand
  bool negate = false;  // adds -naf * P
};
// sum over terms of naf * P, variable time.
Point straus_vartime(std::span<const NafTerm> terms);

// Signed radix-2^c digits in [-2^(c-1), 2^(c-1)] of k (below 2^253), `count` of them,
// for the bucket sums.
template <typename Digit>
void signed_digits(const Scalar& k, int c, int count, Digit* out) {
  const auto& v = k.limbs();
  const uint64_t radix = uint64_t{1} << c;
  uint64_t carry = 0;
  for (int i = 0; i < count; ++i) {
    const int pos = i * c;
    uint64_t bits = 0;
    if (pos < 256) {
      const int idx = pos / 64, bit = pos % 64;
      bits = v[idx] >> bit;
      if (bit + c > 64 && idx + 1 < 4) bits |= v[idx + 1] << (64 - bit);
      bits &= radix - 1;
    }
    const uint64_t x = bits + carry;
    carry = (x + radix / 2) >> c;
    out[i] = static_cast<Digit>(static_cast<int64_t>(x) - static_cast<int64_t>(carry << c));
  }
}

}  // namespace quintaros::crypto::detail
