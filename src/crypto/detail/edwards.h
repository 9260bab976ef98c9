// Internal point forms and formulas of the Edwards curve behind Ristretto255
// (extended coordinates, Hisil-Wong-Carter-Dawson 2008 with a = -1).
//
// Completed: (E, F, G, H) with X = E*F, Y = G*H, Z = F*G, T = E*H; the output of
// doubling and addition, converted lazily (3 products for doubling, 4 for addition).
// Cached: (Y+X, Y-X, Z, 2d*T) of a point that is added often.
// Affine: (y+x, y-x, 2d*x*y) of a normalised point (Z = 1), one product less.
// Every function here is constant time; all outputs are tight.
#pragma once

#include <cstring>
#include <span>
#include <type_traits>

#include "crypto/field25519.h"
#include "crypto/ristretto.h"

namespace quintaros::crypto::detail {

using field::Fe;

struct Projective {
  Fe X, Y, Z;
};
struct Completed {
  Fe E, F, G, H;
};
struct Cached {
  Fe YplusX, YminusX, Z, T2d;
};
struct Affine {
  Fe YplusX, YminusX, XY2d;
};

inline constexpr Extended kIdentityExtended{field::kZero, field::kOne, field::kOne, field::kZero};
inline constexpr Cached kIdentityCached{field::kOne, field::kOne, field::kOne, field::kZero};
inline constexpr Affine kIdentityAffine{field::kOne, field::kOne, field::kZero};

inline Extended to_extended(const Completed& c) {
  return Extended{field::mul(c.E, c.F), field::mul(c.G, c.H), field::mul(c.F, c.G), field::mul(c.E, c.H)};
}
inline Projective to_projective(const Completed& c) {
  return Projective{field::mul(c.E, c.F), field::mul(c.G, c.H), field::mul(c.F, c.G)};
}
inline Projective to_projective(const Extended& p) { return Projective{p.X, p.Y, p.Z}; }

inline Cached to_cached(const Extended& p) {
  return Cached{field::carry(field::add(p.Y, p.X)), field::sub(p.Y, p.X), p.Z, field::mul(p.T, field::kD2)};
}

inline Completed dbl(const Projective& p) {
  using namespace field;
  const Fe a = square(p.X);
  const Fe b = square(p.Y);
  const Fe c = square2(p.Z);
  const Fe a_plus_b = add(a, b);
  const Fe e = sub(square(add(p.X, p.Y)), a_plus_b);
  const Fe g = sub(b, a);
  const Fe f = sub(g, c);
  const Fe h = neg(a_plus_b);
  return Completed{e, f, g, h};
}

inline Completed add(const Extended& p, const Cached& q) {
  using namespace field;
  const Fe a = mul(sub(p.Y, p.X), q.YminusX);
  const Fe b = mul(add(p.Y, p.X), q.YplusX);
  const Fe c = mul(p.T, q.T2d);
  const Fe zz = mul(p.Z, q.Z);
  const Fe d = add(zz, zz);
  return Completed{sub(b, a), sub(d, c), add(d, c), add(b, a)};
}

inline Completed sub(const Extended& p, const Cached& q) {
  using namespace field;
  const Fe a = mul(sub(p.Y, p.X), q.YplusX);
  const Fe b = mul(add(p.Y, p.X), q.YminusX);
  const Fe c = mul(p.T, q.T2d);
  const Fe zz = mul(p.Z, q.Z);
  const Fe d = add(zz, zz);
  return Completed{sub(b, a), add(d, c), sub(d, c), add(b, a)};
}

inline Completed add(const Extended& p, const Affine& q) {
  using namespace field;
  const Fe a = mul(sub(p.Y, p.X), q.YminusX);
  const Fe b = mul(add(p.Y, p.X), q.YplusX);
  const Fe c = mul(p.T, q.XY2d);
  const Fe d = add(p.Z, p.Z);
  return Completed{sub(b, a), sub(d, c), add(d, c), add(b, a)};
}

inline Completed sub(const Extended& p, const Affine& q) {
  using namespace field;
  const Fe a = mul(sub(p.Y, p.X), q.YplusX);
  const Fe b = mul(add(p.Y, p.X), q.YminusX);
  const Fe c = mul(p.T, q.XY2d);
  const Fe d = add(p.Z, p.Z);
  return Completed{sub(b, a), add(d, c), sub(d, c), add(b, a)};
}

// Completed outputs of add above hold loose G and H; to_* carries them through mul.

inline Cached neg(const Cached& q) { return Cached{q.YminusX, q.YplusX, q.Z, field::neg(q.T2d)}; }
inline Affine neg(const Affine& q) { return Affine{q.YminusX, q.YplusX, field::neg(q.XY2d)}; }

// Constant-time conditional forms (choice is 0 or 1).
inline void cmov(Cached& a, const Cached& b, uint64_t choice) {
  field::cmov(a.YplusX, b.YplusX, choice);
  field::cmov(a.YminusX, b.YminusX, choice);
  field::cmov(a.Z, b.Z, choice);
  field::cmov(a.T2d, b.T2d, choice);
}
inline void cmov(Affine& a, const Affine& b, uint64_t choice) {
  field::cmov(a.YplusX, b.YplusX, choice);
  field::cmov(a.YminusX, b.YminusX, choice);
  field::cmov(a.XY2d, b.XY2d, choice);
}
inline Cached cneg(const Cached& q, uint64_t choice) {
  Cached r = q;
  cmov(r, neg(q), choice);
  return r;
}
inline Affine cneg(const Affine& q, uint64_t choice) {
  Affine r = q;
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
