// Internal point forms and formulas of the Edwards curve behind Ristretto255
// (extended coordinates, Hisil-Wong-Carter-Dawson 2008 with a = -1).
//
// Completed: (E, F, G, H) with X = E*F, Y = G*H, Z = F*G, T = E*H; the output of
// doubling and addition, converted lazily (3 products for doubling, 4 for addition).
// Cached: (Y+X, Y-X, Z, 2d*T) of a point that is added often.
// Affine: (y+x, y-x, 2d*x*y) of a normalised point (Z = 1), one product less.
// Every function here is constant time. Outputs are tight, except the completed forms
// (loose where a function says so), which only ever feed products.
#pragma once

#include <cstring>
#include <span>
#include <type_traits>

#include "crypto/field25519.h"
#include "crypto/field25519_wide.h"
#include "crypto/ristretto.h"

namespace quintaros::crypto::detail {

using field::Fe;

// The formulas below are written once over the field element type F: the five-limb
// field::Fe or the four-limb field64::Fe. Unqualified field operations resolve to the
// element's own namespace.
template <typename F>
struct FieldConstants;
template <>
struct FieldConstants<field::Fe> {
  static constexpr field::Fe zero = field::kZero, one = field::kOne, d = field::kD, d2 = field::kD2;
  static constexpr field::Fe sqrt_m1 = field::kSqrtM1, sqrt_ad_minus_one = field::kSqrtAdMinusOne,
                             inv_sqrt_a_minus_d = field::kInvSqrtAMinusD, one_minus_d_sq = field::kOneMinusDSq,
                             d_minus_one_sq = field::kDMinusOneSq;
  static field::Fe from_bytes(std::span<const uint8_t, 32> b) { return field::from_bytes(b); }
};
template <>
struct FieldConstants<field64::Fe> {
  static constexpr field64::Fe zero = field64::kZero, one = field64::kOne, d = field64::kD, d2 = field64::kD2;
  static constexpr field64::Fe sqrt_m1 = field64::kSqrtM1, sqrt_ad_minus_one = field64::kSqrtAdMinusOne,
                               inv_sqrt_a_minus_d = field64::kInvSqrtAMinusD,
                               one_minus_d_sq = field64::kOneMinusDSq, d_minus_one_sq = field64::kDMinusOneSq;
  static field64::Fe from_bytes(std::span<const uint8_t, 32> b) { return field64::from_bytes(b); }
};

template <typename F>
struct BasicProjective {
  F X, Y, Z;
};
template <typename F>
struct BasicCompleted {
  F E, F_, G, H;
};
template <typename F>
struct BasicCached {
  F YplusX, YminusX, Z, T2d;
};
template <typename F>
struct BasicAffine {
  F YplusX, YminusX, XY2d;
};
using Projective = BasicProjective<Fe>;
using Completed = BasicCompleted<Fe>;
using Cached = BasicCached<Fe>;
using Affine = BasicAffine<Fe>;

template <typename F>
inline constexpr BasicExtended<F> kIdentityExtendedOf{FieldConstants<F>::zero, FieldConstants<F>::one,
                                                      FieldConstants<F>::one, FieldConstants<F>::zero};
template <typename F>
inline constexpr BasicCached<F> kIdentityCachedOf{FieldConstants<F>::one, FieldConstants<F>::one,
                                                  FieldConstants<F>::one, FieldConstants<F>::zero};
inline constexpr Extended kIdentityExtended = kIdentityExtendedOf<Fe>;
inline constexpr Cached kIdentityCached = kIdentityCachedOf<Fe>;
template <typename F>
inline constexpr BasicAffine<F> kIdentityAffineOf{FieldConstants<F>::one, FieldConstants<F>::one,
                                                  FieldConstants<F>::zero};
inline constexpr Affine kIdentityAffine = kIdentityAffineOf<Fe>;

// The four-limb forms of points and tables, for operations run on that field.
inline BasicExtended<field64::Fe> to_wide(const Extended& p) {
  using field64::from_fe51;
  return {from_fe51(p.X), from_fe51(p.Y), from_fe51(p.Z), from_fe51(p.T)};
}
inline Extended from_wide(const BasicExtended<field64::Fe>& p) {
  using field64::to_fe51;
  return {to_fe51(p.X), to_fe51(p.Y), to_fe51(p.Z), to_fe51(p.T)};
}
inline BasicAffine<field64::Fe> to_wide(const Affine& a) {
  using field64::from_fe51;
  return {from_fe51(a.YplusX), from_fe51(a.YminusX), from_fe51(a.XY2d)};
}
inline BasicCached<field64::Fe> to_wide(const Cached& a) {
  using field64::from_fe51;
  return {from_fe51(a.YplusX), from_fe51(a.YminusX), from_fe51(a.Z), from_fe51(a.T2d)};
}

template <typename F>
inline BasicExtended<F> to_extended(const BasicCompleted<F>& c) {
  using namespace field;
  return BasicExtended<F>{mul(c.E, c.F_), mul(c.G, c.H), mul(c.F_, c.G), mul(c.E, c.H)};
}
template <typename F>
inline BasicProjective<F> to_projective(const BasicCompleted<F>& c) {
  using namespace field;
  return BasicProjective<F>{mul(c.E, c.F_), mul(c.G, c.H), mul(c.F_, c.G)};
}
template <typename F>
inline BasicProjective<F> to_projective(const BasicExtended<F>& p) {
  return BasicProjective<F>{p.X, p.Y, p.Z};
}

template <typename F>
inline BasicCached<F> to_cached(const BasicExtended<F>& p) {
  using namespace field;
  return BasicCached<F>{carry(add(p.Y, p.X)), sub(p.Y, p.X), p.Z, mul(p.T, FieldConstants<F>::d2)};
}

// With A = X^2, B = Y^2, C = 2Z^2 the double is E = (X+Y)^2 - A - B, G = B - A,
// F = G - C, H = -(A + B). All four are returned negated: the products that make
// coordinates of them pair two factors, so the signs cancel, and H needs no negation.
// F and H are loose.
template <typename F>
inline BasicCompleted<F> dbl(const BasicProjective<F>& p) {
  using namespace field;
  const F a = square(p.X);
  const F b = square(p.Y);
  const F c = square2(p.Z);
  const F a_plus_b = add(a, b);
  const F minus_e = sub(a_plus_b, square(add(p.X, p.Y)));
  const F minus_g = sub(a, b);
  const F minus_f = add(minus_g, c);
  return BasicCompleted<F>{minus_e, minus_f, minus_g, a_plus_b};
}

template <typename F>
inline BasicCompleted<F> add(const BasicExtended<F>& p, const BasicCached<F>& q) {
  using namespace field;
  const F a = mul(sub(p.Y, p.X), q.YminusX);
  const F b = mul(add(p.Y, p.X), q.YplusX);
  const F c = mul(p.T, q.T2d);
  const F zz = mul(p.Z, q.Z);
  const F d = add(zz, zz);
  return BasicCompleted<F>{sub(b, a), sub(d, c), add(d, c), add(b, a)};
}

template <typename F>
inline BasicCompleted<F> sub(const BasicExtended<F>& p, const BasicCached<F>& q) {
  using namespace field;
  const F a = mul(sub(p.Y, p.X), q.YplusX);
  const F b = mul(add(p.Y, p.X), q.YminusX);
  const F c = mul(p.T, q.T2d);
  const F zz = mul(p.Z, q.Z);
  const F d = add(zz, zz);
  return BasicCompleted<F>{sub(b, a), add(d, c), sub(d, c), add(b, a)};
}

template <typename F>
inline BasicCompleted<F> add(const BasicExtended<F>& p, const BasicAffine<F>& q) {
  using namespace field;
  const F a = mul(sub(p.Y, p.X), q.YminusX);
  const F b = mul(add(p.Y, p.X), q.YplusX);
  const F c = mul(p.T, q.XY2d);
  const F d = add(p.Z, p.Z);
  return BasicCompleted<F>{sub(b, a), sub(d, c), add(d, c), add(b, a)};
}

template <typename F>
inline BasicCompleted<F> sub(const BasicExtended<F>& p, const BasicAffine<F>& q) {
  using namespace field;
  const F a = mul(sub(p.Y, p.X), q.YplusX);
  const F b = mul(add(p.Y, p.X), q.YminusX);
  const F c = mul(p.T, q.XY2d);
  const F d = add(p.Z, p.Z);
  return BasicCompleted<F>{sub(b, a), add(d, c), sub(d, c), add(b, a)};
}

// Completed outputs of add above hold loose G and H; to_* carries them through mul.

template <typename F>
inline BasicCached<F> neg(const BasicCached<F>& q) {
  using namespace field;
  return BasicCached<F>{q.YminusX, q.YplusX, q.Z, neg(q.T2d)};
}
template <typename F>
inline BasicAffine<F> neg(const BasicAffine<F>& q) {
  using namespace field;
  return BasicAffine<F>{q.YminusX, q.YplusX, neg(q.XY2d)};
}

// Constant-time conditional forms (choice is 0 or 1).
template <typename F>
inline void cmov(BasicCached<F>& a, const BasicCached<F>& b, uint64_t choice) {
  using namespace field;
  cmov(a.YplusX, b.YplusX, choice);
  cmov(a.YminusX, b.YminusX, choice);
  cmov(a.Z, b.Z, choice);
  cmov(a.T2d, b.T2d, choice);
}
template <typename F>
inline void cmov(BasicAffine<F>& a, const BasicAffine<F>& b, uint64_t choice) {
  using namespace field;
  cmov(a.YplusX, b.YplusX, choice);
  cmov(a.YminusX, b.YminusX, choice);
  cmov(a.XY2d, b.XY2d, choice);
}
template <typename F>
inline BasicCached<F> cneg(const BasicCached<F>& q, uint64_t choice) {
  BasicCached<F> r = q;
  cmov(r, neg(q), choice);
  return r;
}
template <typename F>
inline BasicAffine<F> cneg(const BasicAffine<F>& q, uint64_t choice) {
  BasicAffine<F> r = q;
  cmov(r, neg(q), choice);
  return r;
}

inline Extended dbl_extended(const Extended& p) { return to_extended(dbl(to_projective(p))); }

// 1 when x == y (small ints), constant time.
inline uint64_t ct_eq(uint64_t x, uint64_t y) {
  const uint64_t d = x ^ y;
  return ((d | (0 - d)) >> 63) ^ 1;
}

// Selects j*P from table[0..7] = 1P..8P for a digit in [-8, 8], constant time: every
// entry is read and masked in, two words at a time in vector registers, so only the
// digit's mask decides which one survives.
template <typename T>
T select_signed(std::span<const T, 8> table, int8_t digit, const T& identity) {
  typedef uint64_t Pair __attribute__((vector_size(16)));
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(uint64_t) == 0);
  constexpr size_t kPairs = sizeof(T) / sizeof(Pair);
  constexpr bool kOddWord = sizeof(T) % sizeof(Pair) != 0;
  const uint64_t negative = static_cast<uint64_t>(static_cast<uint8_t>(digit)) >> 7;
  const uint64_t abs_digit = static_cast<uint64_t>(digit - ((-static_cast<int>(negative) & digit) << 1));

  Pair acc[kPairs];
  uint64_t last = 0;
  auto mask_in = [&](const T& entry, uint64_t m, bool first) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
    const Pair mm = {m, m};
#pragma GCC unroll 16
    for (size_t k = 0; k < kPairs; ++k) {
      Pair x;
      std::memcpy(&x, bytes + sizeof(Pair) * k, sizeof(Pair));
      acc[k] = first ? (x & mm) : (acc[k] | (x & mm));
    }
    if constexpr (kOddWord) {
      uint64_t x;
      std::memcpy(&x, bytes + sizeof(Pair) * kPairs, sizeof(x));
      last |= x & m;
    }
  };
  mask_in(identity, 0 - ct_eq(abs_digit, 0), true);
#pragma GCC unroll 8
  for (size_t j = 0; j < 8; ++j) mask_in(table[j], 0 - ct_eq(abs_digit, j + 1), false);
  T r;
  auto* out = reinterpret_cast<unsigned char*>(&r);
  std::memcpy(out, acc, sizeof(acc));
  if constexpr (kOddWord) std::memcpy(out + sizeof(acc), &last, sizeof(last));
  return cneg(r, negative);
}

// Normalises points to affine form with one inversion for the whole list.
void to_affine_batch(std::span<const Extended> in, std::span<Affine> out);

}  // namespace quintaros::crypto::detail
