#include "crypto/scalar.h"

#include <bit>
#include <vector>

#include "types/secret.h"

namespace quintaros::crypto {

namespace {

__extension__ typedef unsigned __int128 u128;
using Limbs = std::array<uint64_t, 4>;

constexpr Limbs kL = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0x0000000000000000ULL, 0x1000000000000000ULL};
// 2^256 mod l and 2^512 mod l: multipliers that bring values into and out of the
// Montgomery domain (R = 2^256).
constexpr Limbs kR = {0xd6ec31748d98951dULL, 0xc6ef5bf4737dcf70ULL, 0xfffffffffffffffeULL, 0x0fffffffffffffffULL};
constexpr Limbs kR2 = {0xa40611e3449c0f01ULL, 0xd00e1ba768859347ULL, 0xceec73d217f5be65ULL, 0x0399411b7c309a3dULL};
constexpr uint64_t kLInvNeg = 0xd2b51da312547e1bULL;  // -1/l mod 2^64

// r = a - l when that does not borrow, else a; a < 2l, top carry `hi`.
Limbs sub_l_if_ge(const Limbs& a, uint64_t hi) {
  Limbs r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = (u128)a[i] - kL[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  // Keep a when the subtraction borrowed past the carry word.
  const uint64_t keep = borrow & (hi ^ 1);
  const uint64_t m = 0 - keep;
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & m) | (r[i] & ~m);
  return r;
}

// Montgomery product a*b/2^256 mod l (CIOS). On input: a < 2^256, b < l; output < l.
Limbs mont_mul(const Limbs& a, const Limbs& b) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      u128 x = (u128)a[j] * b[i] + t[j] + c;
      t[j] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    u128 x = (u128)t[4] + c;
    t[4] = static_cast<uint64_t>(x);
    t[5] = static_cast<uint64_t>(x >> 64);
    const uint64_t m = t[0] * kLInvNeg;
    x = (u128)m * kL[0] + t[0];
    c = static_cast<uint64_t>(x >> 64);
    for (int j = 1; j < 4; ++j) {
      x = (u128)m * kL[j] + t[j] + c;
      t[j - 1] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    x = (u128)t[4] + c;
    t[3] = static_cast<uint64_t>(x);
    t[4] = t[5] + static_cast<uint64_t>(x >> 64);
  }
  return sub_l_if_ge(Limbs{t[0], t[1], t[2], t[3]}, t[4]);
}

// out[0 .. N+M) = a[0 .. N) · b[0 .. M), schoolbook.
template <int N, int M>
void mul_words(const uint64_t* a, const uint64_t* b, uint64_t* out) {
  for (int i = 0; i < N + M; ++i) out[i] = 0;
  for (int i = 0; i < N; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < M; ++j) {
      const u128 x = (u128)a[i] * b[j] + out[i + j] + c;
      out[i + j] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    out[i + M] = c;
  }
}

// a * b mod l by folding with 2^252 = -δ (mod l), δ = l - 2^252 < 2^125: the 512-bit
// product x = x_lo + h·2^252 is x_lo - h·δ, and h·δ = y_lo + g·2^252 is y_lo - g·δ, so
// x = x_lo - y_lo + g·δ with every part below 2^252 (on input a, b < l, so x < 2^506,
// h < 2^254, g < 2^127). One addition of l and one subtraction of it, both masked,
// bring that into [0, l): fewer products than a Montgomery reduction of the high half.
Limbs mul_mod(const Limbs& a, const Limbs& b) {
  uint64_t t[8];
  mul_words<4, 4>(a.data(), b.data(), t);
  constexpr uint64_t kLow60 = (uint64_t{1} << 60) - 1;
  // h = x >> 252; y = h·δ (at most 379 bits).
  const uint64_t h[4] = {(t[3] >> 60) | (t[4] << 4), (t[4] >> 60) | (t[5] << 4), (t[5] >> 60) | (t[6] << 4),
                         (t[6] >> 60) | (t[7] << 4)};
  uint64_t y[6];
  mul_words<4, 2>(h, kL.data(), y);
  // g = y >> 252; z = g·δ (below 2^252).
  const uint64_t g[2] = {(y[3] >> 60) | (y[4] << 4), (y[4] >> 60) | (y[5] << 4)};
  uint64_t z[4];
  mul_words<2, 2>(g, kL.data(), z);
  // r = x_lo + z - y_lo, in (-2^252, 2^253); l added back when negative.
  const uint64_t x_lo[4] = {t[0], t[1], t[2], t[3] & kLow60};
  const uint64_t y_lo[4] = {y[0], y[1], y[2], y[3] & kLow60};
  Limbs r;
  uint64_t carry = 0, borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 sum = (u128)x_lo[i] + z[i] + carry;
    carry = static_cast<uint64_t>(sum >> 64);
    const u128 d = (u128) static_cast<uint64_t>(sum) - y_lo[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  const uint64_t m = 0 - borrow;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 x = (u128)r[i] + (kL[i] & m) + c;
    r[i] = static_cast<uint64_t>(x);
    c = static_cast<uint64_t>(x >> 64);
  }
  return sub_l_if_ge(r, 0);
}

Limbs add_mod(const Limbs& a, const Limbs& b) {
  Limbs s;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 x = (u128)a[i] + b[i] + c;
    s[i] = static_cast<uint64_t>(x);
    c = static_cast<uint64_t>(x >> 64);
  }
  return sub_l_if_ge(s, c);
}

Limbs sub_mod(const Limbs& a, const Limbs& b) {
  Limbs d;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 x = (u128)a[i] - b[i] - borrow;
    d[i] = static_cast<uint64_t>(x);
    borrow = static_cast<uint64_t>(x >> 64) & 1;
  }
  // Add l back when it borrowed.
  const uint64_t m = 0 - borrow;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 x = (u128)d[i] + (kL[i] & m) + c;
    d[i] = static_cast<uint64_t>(x);
    c = static_cast<uint64_t>(x >> 64);
  }
  return d;
}

Limbs load(const uint8_t* p) {
  Limbs r;
  for (int i = 0; i < 4; ++i) {
    uint64_t x = 0;
    for (int j = 7; j >= 0; --j) x = (x << 8) | p[8 * i + j];
    r[i] = x;
  }
  return r;
}

}  // namespace

Scalar Scalar::one() { return Scalar(Limbs{1, 0, 0, 0}); }
Scalar Scalar::from_u64(uint64_t v) { return Scalar(Limbs{v, 0, 0, 0}); }

std::optional<Scalar> Scalar::from_canonical(std::span<const uint8_t, 32> b) {
  const Limbs a = load(b.data());
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = (u128)a[i] - kL[i] - borrow;
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  if (borrow == 0) return std::nullopt;  // a >= l
  return Scalar(a);
}

Scalar Scalar::from_wide(std::span<const uint8_t, 64> b) {
  // lo + hi*2^256 = mont(lo, R) + mont(hi, R^2).
  const Limbs lo = load(b.data()), hi = load(b.data() + 32);
  return Scalar(add_mod(mont_mul(lo, kR), mont_mul(hi, kR2)));
}

std::array<uint8_t, 32> Scalar::to_bytes() const {
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(v_[i] >> (8 * j));
  return out;
}

Scalar Scalar::operator+(const Scalar& o) const { return Scalar(add_mod(v_, o.v_)); }
Scalar Scalar::operator-(const Scalar& o) const { return Scalar(sub_mod(v_, o.v_)); }
Scalar Scalar::operator-() const { return Scalar(sub_mod(Limbs{0, 0, 0, 0}, v_)); }
Scalar Scalar::operator*(const Scalar& o) const { return Scalar(mul_mod(v_, o.v_)); }

Scalar Scalar::invert() const {
  // x^(l-2) by a fixed left-to-right ladder over the public exponent, in the Montgomery
  // domain so each step is one Montgomery product.
  static constexpr Limbs kExp = {0x5812631a5cf5d3ebULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};
  const Limbs xm = mont_mul(v_, kR2);
  Limbs acc = kR;  // one, in the Montgomery domain
  for (int bit = 252; bit >= 0; --bit) {
    acc = mont_mul(acc, acc);
    if ((kExp[bit / 64] >> (bit % 64)) & 1) acc = mont_mul(acc, xm);
  }
  return Scalar(mont_mul(acc, Limbs{1, 0, 0, 0}));
}

void Scalar::batch_invert(std::span<Scalar> xs) {
  if (xs.empty()) return;
  std::vector<Scalar> prefix(xs.size());
  Scalar acc = one();
  for (size_t i = 0; i < xs.size(); ++i) {
    prefix[i] = acc;
    acc *= xs[i];
  }
  Scalar inv = acc.invert();
  for (size_t i = xs.size(); i-- > 0;) {
    const Scalar xi = xs[i];
    xs[i] = inv * prefix[i];
    inv *= xi;
  }
}

bool Scalar::is_zero() const { return (v_[0] | v_[1] | v_[2] | v_[3]) == 0; }

bool Scalar::operator==(const Scalar& o) const {
  uint64_t d = 0;
  for (int i = 0; i < 4; ++i) d |= v_[i] ^ o.v_[i];
  return ((d | (0 - d)) >> 63) == 0;
}

void Scalar::wipe() { quintaros::types::secure_wipe(v_.data(), sizeof(v_)); }

std::array<int8_t, 64> Scalar::to_radix16() const {
  std::array<int8_t, 64> d;
  const auto b = to_bytes();
  for (int i = 0; i < 32; ++i) {
    d[2 * i] = static_cast<int8_t>(b[i] & 15);
    d[2 * i + 1] = static_cast<int8_t>(b[i] >> 4);
  }
  // Shift each digit from [0, 16) into [-8, 8); the top digit stays <= 8 because l < 2^253.
  int8_t c = 0;
  for (int i = 0; i < 63; ++i) {
    d[i] = static_cast<int8_t>(d[i] + c);
    c = static_cast<int8_t>((d[i] + 8) >> 4);
    d[i] = static_cast<int8_t>(d[i] - (c << 4));
  }
  d[63] = static_cast<int8_t>(d[63] + c);
  return d;
}

std::array<int8_t, 256> Scalar::to_wnaf_vartime(int w) const {
  std::array<int8_t, 256> naf{};
  // A working copy the carries of negative digits are added into; the fifth word takes
  // what carries past the top limb and lets windows read past it.
  uint64_t x[5] = {v_[0], v_[1], v_[2], v_[3], 0};
  const uint64_t width = uint64_t{1} << w, mask = width - 1;
  size_t pos = 0;
  while (pos < 256) {
    // Straight to the next set bit: every digit starts at one, zeros are skipped a word
    // at a time.
    const size_t idx = pos / 64, bit = pos % 64;
    const uint64_t rest = x[idx] >> bit;
    if (rest == 0) {
      pos = 64 * (idx + 1);
      continue;
    }
    pos += static_cast<size_t>(std::countr_zero(rest));
    if (pos >= 256) break;
    const size_t i = pos / 64, b = pos % 64;
    uint64_t window = x[i] >> b;
    if (b + static_cast<size_t>(w) > 64) window |= x[i + 1] << (64 - b);
    window &= mask;
    if (window < width / 2) {
      naf[pos] = static_cast<int8_t>(window);
    } else {
      // window = digit + 2^w: the 2^w goes back into the value above the window.
      naf[pos] = static_cast<int8_t>(static_cast<int64_t>(window) - static_cast<int64_t>(width));
      const size_t up = pos + static_cast<size_t>(w);
      for (size_t k = up / 64, c = 1; c != 0 && k < 5; ++k) {
        const uint64_t add = k == up / 64 ? uint64_t{1} << (up % 64) : 1;
        x[k] += add;
        c = x[k] < add;
      }
    }
    pos += static_cast<size_t>(w);
  }
  return naf;
}

}  // namespace quintaros::crypto
