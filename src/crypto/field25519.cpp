/*
 * Implements the longer operations modulo 2^255 - 19: encoding, comparison, inversion and square
 * roots of ratios. Comparison, zero test and sign go through to_bytes, because one value has
 * several limb forms. The roots and the five-limb inversion share one addition chain, written over
 * lanes and element type. When wide_available() holds, five-limb callers convert to four limbs for
 * the long exponentiation and back; the field64 functions at the end need no conversion.
 */
#include "crypto/field25519.h"

#include "crypto/field25519_wide.h"

#include <array>
#include <vector>

#include "types/fatal.h"

namespace quintaros::crypto::field {

namespace detail {
void limb_bound_violated() { quintaros::types::fatal("field element limb out of bounds"); }
}  // namespace detail

Fe from_bytes(std::span<const uint8_t, 32> b) {
  auto load = [&](int i) {
    uint64_t x = 0;
    for (int j = 7; j >= 0; --j) x = (x << 8) | b[i + j];
    return x;
  };
  const uint64_t w0 = load(0), w1 = load(8), w2 = load(16), w3 = load(24);
  // Limb i begins at bit 51 * i, so limb 1 takes the top 13 bits of w0 and the low 38 of w1. The
  // last mask drops bit 255.
  return Fe{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
             ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51}};
}

std::array<uint8_t, 32> to_bytes(const Fe& a) {
  Fe t = carry(carry(a));  // limbs < 2^51 except limb 0 < 2^51 + 2^5; value < 2p
  // q = 1 exactly when t >= p: propagate t + 19 through the limbs and read bit 255.
  uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  // Subtracting p means adding 19 and dropping 2^255, which the final mask on limb 4 does. For t =
  // p, limb 0 is 2^51 - 19, so the carry runs through every limb and leaves zero.
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask51;
  t.v[4] &= kMask51;
  const uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38), (t.v[2] >> 26) | (t.v[3] << 25),
                         (t.v[3] >> 39) | (t.v[4] << 12)};
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  return out;
}

uint64_t equal(const Fe& a, const Fe& b) {
  const auto x = to_bytes(a), y = to_bytes(b);
  uint64_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint64_t>(x[i] ^ y[i]);
  // Only diff == 0 wraps around and sets bit 63; otherwise diff is at most 255 and diff - 1 stays
  // small.
  return ((diff - 1) >> 63) & 1;
}

uint64_t is_zero(const Fe& a) { return equal(a, kZero); }

uint64_t is_negative(const Fe& a) { return to_bytes(a)[0] & 1; }

namespace {
// The exponent chains below run over N independent elements in lockstep: each step is a
// loop over the lanes, so the processor overlaps their otherwise serial products. They
// are written over the element type F and run on the four-limb field when it is
// available, converting once at each end of the chain.
template <typename F, size_t N>
using Lanes = std::array<F, N>;

template <typename F, size_t N>
Lanes<F, N> mul_lanes(const Lanes<F, N>& a, const Lanes<F, N>& b) {
  Lanes<F, N> r;
  for (size_t l = 0; l < N; ++l) r[l] = mul(a[l], b[l]);
  return r;
}
template <typename F, size_t N>
Lanes<F, N> square_n_lanes(Lanes<F, N> a, int k) {
  for (int i = 0; i < k; ++i)
    for (size_t l = 0; l < N; ++l) a[l] = square(a[l]);
  return a;
}
// One lane alone waits on each squaring: the four-limb chain keeps it in registers.
inline Lanes<field64::Fe, 1> square_n_lanes(Lanes<field64::Fe, 1> a, int k) { return {field64::square_n(a[0], k)}; }

// Returns (a^(2^250 - 1), a^11) per lane: the shared head of the inversion and
// square-root chains.
template <typename F, size_t N>
struct ChainHead {
  Lanes<F, N> t250;
  Lanes<F, N> a11;
};
template <typename F, size_t N>
ChainHead<F, N> chain_head(const Lanes<F, N>& a) {
  using L = Lanes<F, N>;
  const L a2 = square_n_lanes(a, 1);
  const L a9 = mul_lanes(square_n_lanes(a2, 2), a);
  const L a11 = mul_lanes(a9, a2);
  // a^22 * a^9 = a^31, five one bits. From here, squaring n times and multiplying by the 2^n - 1
  // power appends n more one bits.
  const L t5 = mul_lanes(square_n_lanes(a11, 1), a9);         // 2^5 - 1
  const L t10 = mul_lanes(square_n_lanes(t5, 5), t5);         // 2^10 - 1
  const L t20 = mul_lanes(square_n_lanes(t10, 10), t10);      // 2^20 - 1
  const L t40 = mul_lanes(square_n_lanes(t20, 20), t20);      // 2^40 - 1
  const L t50 = mul_lanes(square_n_lanes(t40, 10), t10);      // 2^50 - 1
  const L t100 = mul_lanes(square_n_lanes(t50, 50), t50);     // 2^100 - 1
  const L t200 = mul_lanes(square_n_lanes(t100, 100), t100);  // 2^200 - 1
  const L t250 = mul_lanes(square_n_lanes(t200, 50), t50);    // 2^250 - 1
  return {t250, a11};
}

template <typename F, size_t N>
Lanes<F, N> pow_p58_on(const Lanes<F, N>& a) {
  // Two squarings turn 2^250 - 1 into 2^252 - 4, and the factor a adds one, giving (p - 5) / 8.
  return mul_lanes(square_n_lanes(chain_head(a).t250, 2), a);  // 2^252 - 3
}

template <size_t N>
Lanes<Fe, N> pow_p58_lanes(const Lanes<Fe, N>& a) {
  if (!wide_available()) return pow_p58_on(a);
  Lanes<field64::Fe, N> w;
  for (size_t l = 0; l < N; ++l) w[l] = field64::from_fe51(a[l]);
  const Lanes<field64::Fe, N> r = pow_p58_on(w);
  Lanes<Fe, N> out;
  for (size_t l = 0; l < N; ++l) out[l] = field64::to_fe51(r[l]);
  return out;
}

// sqrt(-1) per field type, for the root correction below.
inline const Fe& sqrt_m1_of(const Fe&) { return kSqrtM1; }
inline const field64::Fe& sqrt_m1_of(const field64::Fe&) { return field64::kSqrtM1; }
// Overloads exist for 1, 2 and 4 lanes, the counts used below; another count on four limbs needs
// its own.
inline Lanes<field64::Fe, 1> pow_p58_lanes(const Lanes<field64::Fe, 1>& a) { return pow_p58_on(a); }
inline Lanes<field64::Fe, 2> pow_p58_lanes(const Lanes<field64::Fe, 2>& a) { return pow_p58_on(a); }
inline Lanes<field64::Fe, 4> pow_p58_lanes(const Lanes<field64::Fe, 4>& a) { return pow_p58_on(a); }

template <size_t N, typename F, typename R>
void sqrt_ratio_lanes(const F* u_in, const F* v_in, R* out) {
  const F& sqrt_m1 = sqrt_m1_of(F{});
  Lanes<F, N> u, v, v3, uv7;
  for (size_t l = 0; l < N; ++l) {
    u[l] = u_in[l];
    v[l] = v_in[l];
    v3[l] = mul(square(v[l]), v[l]);
    uv7[l] = mul(u[l], mul(square(v3[l]), v[l]));
  }
  const Lanes<F, N> p = pow_p58_lanes(uv7);
  for (size_t l = 0; l < N; ++l) {
    // Candidate root u * v^3 * (u * v^7)^((p - 5) / 8). For nonzero u and v, v * r^2 is u times 1,
    // -1, sqrt(-1) or -sqrt(-1).
    F r = mul(mul(u[l], v3[l]), p[l]);
    const F check = mul(v[l], square(r));
    const F neg_u = neg(u[l]);
    const uint64_t correct_sign = equal(check, u[l]);
    const uint64_t flipped_sign = equal(check, neg_u);
    const uint64_t flipped_sign_i = equal(check, mul(neg_u, sqrt_m1));
    // Multiplying r by sqrt(-1) negates r^2, so check == -u becomes u, and -u * sqrt(-1) becomes u
    // * sqrt(-1). With u == 0 every test matches and the root is zero; with v == 0 and u nonzero
    // none does, giving root zero and was_square 0.
    r = select(r, mul(sqrt_m1, r), flipped_sign | flipped_sign_i);
    out[l] = R{correct_sign | flipped_sign, abs(r)};
  }
}

template <typename F, typename R>
void sqrt_ratio_batch_on(std::span<const F> u, std::span<const F> v, std::span<R> out) {
  if (u.size() != v.size() || u.size() != out.size()) quintaros::types::fatal("sqrt_ratio_m1_batch: size mismatch");
  size_t i = 0;
  // Seven elements run as 4 + 2 + 1. The lanes read through raw pointers, hence the size check
  // first.
  for (; i + 4 <= u.size(); i += 4) sqrt_ratio_lanes<4>(&u[i], &v[i], &out[i]);
  for (; i + 2 <= u.size(); i += 2) sqrt_ratio_lanes<2>(&u[i], &v[i], &out[i]);
  for (; i < u.size(); ++i) sqrt_ratio_lanes<1>(&u[i], &v[i], &out[i]);
}
}  // namespace

Fe invert(const Fe& a) {
  if (wide_available()) return field64::to_fe51(field64::invert(field64::from_fe51(a)));
  const ChainHead<Fe, 1> h = chain_head(Lanes<Fe, 1>{a});
  return mul(square_n(h.t250[0], 5), h.a11[0]);  // 2^255 - 32 + 11 = p - 2
}

Fe pow_p58(const Fe& a) { return pow_p58_lanes(Lanes<Fe, 1>{a})[0]; }

// prefix[i] holds the product of the nonzero elements before i, and the backward pass peels one
// factor off inv per step. For {a, 0, b}, prefix is {1, a, a} and inv starts as 1/(ab); times a it
// gives 1/b, times b it leaves 1/a.
void batch_invert(std::span<Fe> xs) {
  if (xs.empty()) return;
  std::vector<Fe> prefix(xs.size());
  Fe acc = kOne;
  for (size_t i = 0; i < xs.size(); ++i) {
    prefix[i] = acc;
    // Zeros are skipped so that the others still invert.
    acc = select(mul(acc, xs[i]), acc, is_zero(xs[i]));
  }
  Fe inv = invert(acc);
  for (size_t i = xs.size(); i-- > 0;) {
    const uint64_t zero = is_zero(xs[i]);
    // Saved before the overwrite, since inv must be multiplied by the original element.
    const Fe xi = xs[i];
    xs[i] = select(mul(inv, prefix[i]), kZero, zero);
    inv = select(mul(inv, xi), inv, zero);
  }
}

SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v) {
  SqrtRatio r;
  sqrt_ratio_lanes<1>(&u, &v, &r);
  return r;
}

void sqrt_ratio_m1_batch(std::span<const Fe> u, std::span<const Fe> v, std::span<SqrtRatio> out) {
  sqrt_ratio_batch_on(u, v, out);
}

}  // namespace quintaros::crypto::field

namespace quintaros::crypto::field64 {

// Runs the shared lanes directly on four limbs, without consulting wide_available().
SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v) {
  SqrtRatio r;
  field::sqrt_ratio_lanes<1>(&u, &v, &r);
  return r;
}

void sqrt_ratio_m1_batch(std::span<const Fe> u, std::span<const Fe> v, std::span<SqrtRatio> out) {
  field::sqrt_ratio_batch_on(u, v, out);
}

}  // namespace quintaros::crypto::field64
