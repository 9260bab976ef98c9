#include "crypto/detail/edwards_x4.h"

#include <immintrin.h>

#include <atomic>

// Every function that touches a vector register carries the AVX2 target itself; the
// file is not compiled for AVX2 as a whole, so the inline functions of the headers it
// includes stay runnable on any processor wherever the linker takes them from.
#define QUINTAROS_X4 [[gnu::target("avx2"), gnu::always_inline]] inline
// The products stay out of line: inlined everywhere, a window of the multiplication is
// tens of kilobytes of code and runs from outside the instruction cache.
#define QUINTAROS_X4_CALLED [[gnu::target("avx2"), gnu::noinline]]

namespace quintaros::crypto::detail::x4 {
namespace {

using V = __m256i;

// Ten limbs, limb i of lane j in the 64-bit lane j of l[i]; limb i has 26 bits when i is
// even and 25 when it is odd (value: sum of l[i] * 2^ceil(25.5 i)).
//
// Bounds, for limb i of width w:
//   - "reduced": < 2^w + 2^13. Results of mul, square, sub and carry of small values.
//   - "sum": < 2^(w+1) + 2^(w-2), e.g. the sum of two reduced values. mul and square
//     take sums: their terms then stay below 2^61.3 and 19 times a limb below 2^32.
struct Fe4 {
  V l[10];
};

constexpr int width(int i) { return (i & 1) != 0 ? 25 : 26; }
// 4p, limb by limb: what sub adds so that no lane goes below zero.
constexpr uint64_t four_p(int i) {
  if (i == 0) return 4 * ((uint64_t{1} << 26) - 19);
  return 4 * ((uint64_t{1} << width(i)) - 1);
}
QUINTAROS_X4 V mask_of(int i) { return _mm256_set1_epi64x((int64_t{1} << width(i)) - 1); }
QUINTAROS_X4 V times19(V c) { return _mm256_add_epi64(_mm256_add_epi64(c, _mm256_slli_epi64(c, 1)), _mm256_slli_epi64(c, 4)); }

QUINTAROS_X4 Fe4 add(const Fe4& a, const Fe4& b) {
  Fe4 r;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) r.l[i] = _mm256_add_epi64(a.l[i], b.l[i]);
  return r;
}

// One carry from every limb at once. Inputs below 2^w * 2^8 come out reduced.
QUINTAROS_X4 Fe4 carry(const Fe4& a) {
  V c[10];
  Fe4 r;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    c[i] = _mm256_srli_epi64(a.l[i], width(i));
    r.l[i] = _mm256_and_si256(a.l[i], mask_of(i));
  }
  r.l[0] = _mm256_add_epi64(r.l[0], times19(c[9]));
#pragma GCC unroll 9
  for (int i = 1; i < 10; ++i) r.l[i] = _mm256_add_epi64(r.l[i], c[i - 1]);
  return r;
}

// a - b for a below 2^w * 4.5 and b a sum; reduced.
QUINTAROS_X4 Fe4 sub(const Fe4& a, const Fe4& b) {
  Fe4 r;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i)
    r.l[i] = _mm256_sub_epi64(_mm256_add_epi64(a.l[i], _mm256_set1_epi64x(static_cast<int64_t>(four_p(i)))), b.l[i]);
  return carry(r);
}

// One carry out of limb I into the next (limb 9's comes back into limb 0 times 19).
template <int I>
QUINTAROS_X4 void carry_step(V h[10]) {
  const V c = _mm256_srli_epi64(h[I], width(I));
  h[I] = _mm256_and_si256(h[I], mask_of(I));
  if constexpr (I == 9) {
    h[0] = _mm256_add_epi64(h[0], times19(c));
  } else {
    h[I + 1] = _mm256_add_epi64(h[I + 1], c);
  }
}

// The carries after a product, two chains interleaved so each step has another to
// overlap with: every limb ends reduced.
QUINTAROS_X4 void carry_product(V h[10], Fe4& out) {
  carry_step<0>(h);
  carry_step<4>(h);
  carry_step<1>(h);
  carry_step<5>(h);
  carry_step<2>(h);
  carry_step<6>(h);
  carry_step<3>(h);
  carry_step<7>(h);
  carry_step<4>(h);
  carry_step<8>(h);
  carry_step<9>(h);
  carry_step<0>(h);
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) out.l[i] = h[i];
}

// h_k is the sum of f_i g_j over i + j = k (mod 10), doubled when i and j are both odd
// (their offsets add to one bit past the limb's) and times 19 past 2^255.
// Written to out (which may be f or g) so that no caller copies the result.
// The multiplier is the scarce unit: 19 g is taken with shifts and adds.
QUINTAROS_X4_CALLED void mul(Fe4& out, const Fe4& f, const Fe4& g) {
  V g19[10], f2[10], h[10];
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    g19[i] = times19(g.l[i]);
    f2[i] = _mm256_add_epi64(f.l[i], f.l[i]);
    h[i] = _mm256_setzero_si256();
  }
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
    for (int j = 0; j < 10; ++j) {
      const V a = ((i & j & 1) != 0) ? f2[i] : f.l[i];
      const V b = (i + j >= 10) ? g19[j] : g.l[j];
      const int k = (i + j) % 10;
      h[k] = _mm256_add_epi64(h[k], _mm256_mul_epu32(a, b));
    }
  }
  carry_product(h, out);
}

// The same sum with each cross term once, doubled.
QUINTAROS_X4_CALLED void square(Fe4& out, const Fe4& f) {
  V f19[10], f2[10], f4[10], h[10];
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    f19[i] = times19(f.l[i]);
    f2[i] = _mm256_add_epi64(f.l[i], f.l[i]);
    f4[i] = _mm256_add_epi64(f2[i], f2[i]);
    h[i] = _mm256_setzero_si256();
  }
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
    for (int j = i; j < 10; ++j) {
      const int twice = (i != j ? 2 : 1) * ((i & j & 1) != 0 ? 2 : 1);
      const V a = twice == 4 ? f4[i] : (twice == 2 ? f2[i] : f.l[i]);
      const V b = (i + j >= 10) ? f19[j] : f.l[j];
      const int k = (i + j) % 10;
      h[k] = _mm256_add_epi64(h[k], _mm256_mul_epu32(a, b));
    }
  }
  carry_product(h, out);
}

QUINTAROS_X4 Fe4 zero() {
  Fe4 r;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) r.l[i] = _mm256_setzero_si256();
  return r;
}
// a where m is all ones, else b (m is all ones or zero in every lane).
QUINTAROS_X4 Fe4 select_mask(const Fe4& a, const Fe4& b, V m) {
  Fe4 r;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) r.l[i] = _mm256_or_si256(_mm256_and_si256(m, a.l[i]), _mm256_andnot_si256(m, b.l[i]));
  return r;
}

// Lane forms of the field elements of the five-limb field: each 51-bit limb splits into
// a 26-bit and a 25-bit one.
QUINTAROS_X4 Fe4 load(const std::array<field::Fe, 4>& in) {
  alignas(32) uint64_t lanes[10][4];
  for (int j = 0; j < 4; ++j) {
    const field::Fe c = field::carry(in[j]);  // limb 0 < 2^51 + 2^18, the rest < 2^51
    for (int k = 0; k < 5; ++k) {
      lanes[2 * k][j] = c.v[k] & ((uint64_t{1} << 26) - 1);
      lanes[2 * k + 1][j] = c.v[k] >> 26;
    }
  }
  Fe4 r;
  for (int i = 0; i < 10; ++i) r.l[i] = _mm256_load_si256(reinterpret_cast<const V*>(lanes[i]));
  return r;
}
// From reduced limbs: the joined 51-bit limbs stay below 2^52 (tight).
QUINTAROS_X4 std::array<field::Fe, 4> store(const Fe4& a) {
  alignas(32) uint64_t lanes[10][4];
  for (int i = 0; i < 10; ++i) _mm256_store_si256(reinterpret_cast<V*>(lanes[i]), a.l[i]);
  std::array<field::Fe, 4> out;
  for (int j = 0; j < 4; ++j) {
    field::Fe f;
    for (int k = 0; k < 5; ++k) f.v[k] = lanes[2 * k][j] + (lanes[2 * k + 1][j] << 26);
    out[j] = field::carry(f);
  }
  return out;
}

// Four points, one per lane, in the forms of edwards.h: the same formulas, each field
// operation doing the work of all four.
struct Point4 {
  Fe4 X, Y, Z, T;
};
struct Projective4 {
  Fe4 X, Y, Z;
};
struct Completed4 {
  Fe4 E, F, G, H;
};
struct Cached4 {
  Fe4 YplusX, YminusX, Z, T2d;
};

QUINTAROS_X4 Fe4 lanes_of(const field::Fe& a, const field::Fe& b, const field::Fe& c, const field::Fe& d) {
  return load({a, b, c, d});
}
QUINTAROS_X4 Fe4 broadcast(const field::Fe& a) { return load({a, a, a, a}); }

QUINTAROS_X4 void to_projective(Projective4& out, const Completed4& c) {
  mul(out.X, c.E, c.F);
  mul(out.Y, c.G, c.H);
  mul(out.Z, c.F, c.G);
}
QUINTAROS_X4 void to_extended(Point4& out, const Completed4& c) {
  mul(out.X, c.E, c.F);
  mul(out.Y, c.G, c.H);
  mul(out.Z, c.F, c.G);
  mul(out.T, c.E, c.H);
}
// (Y + X, Y - X, Z, 2dT); Y + X is a sum, which every product takes.
QUINTAROS_X4 void to_cached(Cached4& out, const Point4& p, const Fe4& d2) {
  out.YplusX = add(p.Y, p.X);
  out.YminusX = sub(p.Y, p.X);
  out.Z = p.Z;
  mul(out.T2d, p.T, d2);
}

// The doubling of edwards.h, with its four outputs negated (their products pair them).
// E and G reduced, F carried back to reduced, H a sum.
QUINTAROS_X4 void dbl(Completed4& out, const Projective4& p) {
  Fe4 a, b, zz, s;
  square(a, p.X);
  square(b, p.Y);
  square(zz, p.Z);
  square(s, add(p.X, p.Y));
  out.H = add(a, b);
  out.E = sub(out.H, s);
  out.G = sub(a, b);
  out.F = carry(add(out.G, add(zz, zz)));
}
QUINTAROS_X4 void dbl(Completed4& out, const Point4& p) {
  dbl(out, Projective4{p.X, p.Y, p.Z});
}

QUINTAROS_X4 void add(Completed4& out, const Point4& p, const Cached4& q) {
  Fe4 a, b, c, zz;
  mul(a, sub(p.Y, p.X), q.YminusX);
  mul(b, add(p.Y, p.X), q.YplusX);
  mul(c, p.T, q.T2d);
  mul(zz, p.Z, q.Z);
  const Fe4 d = add(zz, zz);
  out.E = sub(b, a);
  out.F = sub(d, c);
  out.G = carry(add(d, c));
  out.H = add(b, a);
}

QUINTAROS_X4 V lane_mask(uint64_t bit) { return _mm256_set1_epi64x(static_cast<int64_t>(0 - bit)); }

// 1 when x == y (small values), without a branch.
inline uint64_t ct_eq(uint64_t x, uint64_t y) {
  const uint64_t d = x ^ y;
  return ((d | (0 - d)) >> 63) ^ 1;
}

QUINTAROS_X4 void mask_in(Fe4& acc, const Fe4& x, V m) {
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) acc.l[i] = _mm256_or_si256(acc.l[i], _mm256_and_si256(m, x.l[i]));
}

// digit * P_j in every lane from table = 1P..8P, constant time: every entry is read
// and masked in, and -Q (Y + X and Y - X swapped, 2dT negated) taken under a mask.
QUINTAROS_X4 void select(Cached4& out, const std::array<Cached4, 8>& table, int8_t digit, const Cached4& identity) {
  const uint64_t negative = static_cast<uint64_t>(static_cast<uint8_t>(digit)) >> 7;
  const uint64_t abs_digit = static_cast<uint64_t>(digit - ((-static_cast<int>(negative) & digit) << 1));
  Cached4 r{zero(), zero(), zero(), zero()};
  const V m0 = lane_mask(ct_eq(abs_digit, 0));
  mask_in(r.YplusX, identity.YplusX, m0);
  mask_in(r.YminusX, identity.YminusX, m0);
  mask_in(r.Z, identity.Z, m0);
  mask_in(r.T2d, identity.T2d, m0);
  for (size_t j = 0; j < 8; ++j) {
    const V m = lane_mask(ct_eq(abs_digit, j + 1));
    mask_in(r.YplusX, table[j].YplusX, m);
    mask_in(r.YminusX, table[j].YminusX, m);
    mask_in(r.Z, table[j].Z, m);
    mask_in(r.T2d, table[j].T2d, m);
  }
  const V neg = lane_mask(negative);
  out.YplusX = select_mask(r.YminusX, r.YplusX, neg);
  out.YminusX = select_mask(r.YplusX, r.YminusX, neg);
  out.Z = r.Z;
  out.T2d = select_mask(sub(zero(), r.T2d), r.T2d, neg);
}

[[gnu::target("avx2")]] std::array<Extended, 4> mul4_radix16_avx2(const std::array<Extended, 4>& p,
                                                                 const std::array<int8_t, 64>& d) {
  const Fe4 d2 = broadcast(field::kD2);
  const Fe4 one = broadcast(field::kOne);
  const Cached4 identity{one, one, one, zero()};
  const Point4 identity_ext{zero(), one, one, zero()};
  const Point4 p1{lanes_of(p[0].X, p[1].X, p[2].X, p[3].X), lanes_of(p[0].Y, p[1].Y, p[2].Y, p[3].Y),
                  lanes_of(p[0].Z, p[1].Z, p[2].Z, p[3].Z), lanes_of(p[0].T, p[1].T, p[2].T, p[3].T)};
  std::array<Cached4, 8> table;
  Completed4 c;
  Projective4 pr;
  Point4 acc;
  Cached4 q;
  to_cached(table[0], p1, d2);
  dbl(c, p1);
  to_extended(acc, c);
  to_cached(table[1], acc, d2);
  for (int j = 2; j < 8; ++j) {
    add(c, acc, table[0]);
    to_extended(acc, c);
    to_cached(table[j], acc, d2);
  }
  // Extended coordinates only where an addition follows; doublings need projective ones.
  select(q, table, d[63], identity);
  add(c, identity_ext, q);
  for (int i = 62; i >= 0; --i) {
    for (int k = 0; k < 3; ++k) {
      to_projective(pr, c);
      dbl(c, pr);
    }
    to_projective(pr, c);
    dbl(c, pr);
    to_extended(acc, c);
    select(q, table, d[i], identity);
    add(c, acc, q);
  }
  Point4 r;
  to_extended(r, c);
  const auto x = store(r.X), y = store(r.Y), z = store(r.Z), t = store(r.T);
  std::array<Extended, 4> out;
  for (int j = 0; j < 4; ++j) out[j] = Extended{x[j], y[j], z[j], t[j]};
  return out;
}

[[gnu::target("avx2")]] std::array<field::Fe, 4> mul_lanes_avx2(const std::array<field::Fe, 4>& a,
                                                                const std::array<field::Fe, 4>& b) {
  Fe4 r;
  mul(r, load(a), load(b));
  return store(r);
}
[[gnu::target("avx2")]] std::array<field::Fe, 4> square_lanes_avx2(const std::array<field::Fe, 4>& a) {
  Fe4 r;
  square(r, load(a));
  return store(r);
}
[[gnu::target("avx2")]] std::array<field::Fe, 4> mul_raw_avx2(const std::array<std::array<uint32_t, 10>, 4>& a,
                                                              const std::array<std::array<uint32_t, 10>, 4>& b) {
  Fe4 x, y;
  for (int i = 0; i < 10; ++i) {
    x.l[i] = _mm256_set_epi64x(a[3][i], a[2][i], a[1][i], a[0][i]);
    y.l[i] = _mm256_set_epi64x(b[3][i], b[2][i], b[1][i], b[0][i]);
  }
  mul(x, x, y);
  return store(x);
}

bool known_answer() {
  const std::array<field::Fe, 4> a{field::kD2, field::kSqrtM1, field::kOneMinusDSq, field::kInvSqrtAMinusD};
  const std::array<field::Fe, 4> b{field::kSqrtM1, field::kD, field::kDMinusOneSq, field::kSqrtAdMinusOne};
  const auto m = mul_lanes_avx2(a, b);
  const auto s = square_lanes_avx2(a);
  for (int j = 0; j < 4; ++j)
    if (field::to_bytes(m[j]) != field::to_bytes(field::mul(a[j], b[j])) ||
        field::to_bytes(s[j]) != field::to_bytes(field::square(a[j])))
      return false;
  return true;
}

}  // namespace

bool supported() {
  static const bool ok = __builtin_cpu_supports("avx2") && known_answer();
  return ok;
}

namespace {
std::atomic<bool> turned_off{false};
}

bool in_use() { return !turned_off.load(std::memory_order_relaxed) && supported(); }

bool use(bool on) {
  if (on && !supported()) return false;
  turned_off.store(!on, std::memory_order_relaxed);
  return true;
}

std::array<Extended, 4> mul4_radix16(const std::array<Extended, 4>& p, const std::array<int8_t, 64>& digits) {
  return mul4_radix16_avx2(p, digits);
}

std::array<field::Fe, 4> mul_lanes(const std::array<field::Fe, 4>& a, const std::array<field::Fe, 4>& b) {
  return mul_lanes_avx2(a, b);
}
std::array<field::Fe, 4> square_lanes(const std::array<field::Fe, 4>& a) { return square_lanes_avx2(a); }
std::array<field::Fe, 4> mul_raw_limbs(const std::array<std::array<uint32_t, 10>, 4>& a,
                                       const std::array<std::array<uint32_t, 10>, 4>& b) {
  return mul_raw_avx2(a, b);
}

}  // namespace quintaros::crypto::detail::x4
