/*
 * Implements ristretto255 points on extended Edwards coordinates: decoding, encoding, hashing to a
 * point, comparison, addition and scalar multiplication. The heavier routines are templates over
 * the field type; field::wide_available() picks field64::Fe or Fe per call, and results are
 * converted back because points are stored on Fe. Decoding and encoding are split around their
 * inverse square root, so that a batch can run the roots together. A decoded point keeps its input
 * bytes, which the encoders later return without any field arithmetic.
 */
#include "crypto/ristretto.h"

#include <type_traits>
#include <vector>

#include "crypto/detail/edwards.h"
#include "crypto/detail/edwards_x4.h"
#include "crypto/detail/tables.h"
#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto {

using field::Fe;
using namespace detail;

namespace {

// RFC 9496 MAP: one field element to a curve point, over the field type F.
template <typename F>
BasicExtended<F> map_to_point(const F& t) {
  using namespace field;
  using C = FieldConstants<F>;
  const F minus_one = neg(C::one);
  const F r = mul(C::sqrt_m1, square(t));
  const F u = mul(add(r, C::one), C::one_minus_d_sq);
  const F v = mul(sub(minus_one, mul(r, C::d)), add(r, C::d));
  auto [was_square, s] = sqrt_ratio_m1(u, v);
  const F s_prime = neg(abs(mul(s, t)));
  // When u/v is no square, sqrt_ratio_m1 returns the root of sqrt_m1·u/v instead. Multiplying that
  // by t and forcing the sign negative gives the s of the other case, which also needs c = r in
  // place of -1. Both candidates are computed and then selected, so no branch depends on the
  // input.
  s = select(s_prime, s, was_square);
  const F c = select(r, minus_one, was_square);
  const F n = sub(mul(mul(c, sub(r, C::one)), C::d_minus_one_sq), v);
  const F w0 = mul(add(s, s), v);
  const F w1 = mul(n, C::sqrt_ad_minus_one);
  const F ss = square(s);
  const F w2 = sub(C::one, ss);
  const F w3 = carry(add(C::one, ss));
  // Extended coordinates must satisfy X·Y = Z·T; here both products are w0·w1·w2·w3.
  return BasicExtended<F>{mul(w0, w3), mul(w2, w1), mul(w1, w3), mul(w0, w2)};
}

// Maps each 32-byte half to a point and adds the two, because a single map reaches only part of
// the group. Bit 255 of each half is dropped, so a last byte of 0x80 acts like 0x00. Unlike
// decoding there is no canonical check and no failure result.
template <typename F>
Extended from_uniform_on(std::span<const uint8_t, 64> b) {
  std::array<uint8_t, 32> half;
  std::copy(b.begin(), b.begin() + 32, half.begin());
  half[31] &= 0x7f;
  const BasicExtended<F> p1 = map_to_point(FieldConstants<F>::from_bytes(half));
  std::copy(b.begin() + 32, b.end(), half.begin());
  half[31] &= 0x7f;
  const BasicExtended<F> p2 = map_to_point(FieldConstants<F>::from_bytes(half));
  const BasicExtended<F> sum = to_extended(add(p1, to_cached(p2)));
  if constexpr (std::is_same_v<F, Fe>) {
    return sum;
  } else {
    return from_wide(sum);
  }
}

}  // namespace

Point::Point() : p_(kIdentityExtended) {}

const Point& Point::base() {
  // With Z = 1 the fourth constant has to be the product of the first two, so the coordinates
  // cannot be changed separately.
  static const Point b(Extended{
      Fe{{0x62d608f25d51aULL, 0x412a4b4f6592aULL, 0x75b7171a4b31dULL, 0x1ff60527118feULL, 0x216936d3cd6e5ULL}},
      Fe{{0x6666666666658ULL, 0x4ccccccccccccULL, 0x1999999999999ULL, 0x3333333333333ULL, 0x6666666666666ULL}},
      field::kOne,
      Fe{{0x68ab3a5b7dda3ULL, 0xeea2a5eadbbULL, 0x2af8df483c27eULL, 0x332b375274732ULL, 0x67875f0fd78b7ULL}}});
  return b;
}

namespace {

// The parts of a decode before and after its inverse square root, so that several
// decodes can share one interleaved run of the exponent chains; over the field type F.
template <typename F>
struct DecodeState {
  // u1 = 1 - s², u2 = 1 + s² and v = -d·u1² - u2², kept for the half after the root. The flag
  // below is 1 or 0 and is only acted on in decode_finish.
  F s, u1, u2, v;
  uint64_t canonical;
};

template <typename F>
DecodeState<F> decode_start(std::span<const uint8_t, 32> b, F& sqrt_input) {
  using namespace field;
  using field::mul;
  using C = FieldConstants<F>;
  DecodeState<F> st;
  st.s = C::from_bytes(b);
  // Canonical: re-encoding gives the same bytes (so s < p and bit 255 clear), s >= 0.
  const auto again = to_bytes(st.s);
  // Differences are ORed over all 32 bytes with no early exit. The bytes of p itself (ed ff .. ff
  // 7f) read as 0 and re-encode as zeros, so diff is non-zero. The computation still goes on after
  // a mismatch, which keeps every entry of a batch in step until decode_finish rejects it.
  uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(again[i] ^ b[i]);
  st.canonical = ct_eq(diff, 0);
  const F ss = square(st.s);
  st.u1 = sub(C::one, ss);
  st.u2 = carry(add(C::one, ss));
  const F u2_sqr = square(st.u2);
  st.v = sub(neg(mul(C::d, square(st.u1))), u2_sqr);
  sqrt_input = mul(st.v, u2_sqr);
  return st;
}

// The point, or nothing when the bytes were no canonical encoding of one.
template <typename F, typename Root>
std::optional<Extended> decode_finish(const DecodeState<F>& st, const Root& root) {
  using namespace field;
  using field::mul;
  // The root is I = 1/sqrt(v·u2²). Then den_x = I·u2 is 1/sqrt(v) up to sign, and den_y = I²·u2·v
  // = 1/u2, so one root serves both coordinates: x = |2s/sqrt(v)| and y = u1/u2.
  const F den_x = mul(root.root, st.u2);
  const F den_y = mul(mul(root.root, den_x), st.v);
  const F x = abs(mul(add(st.s, st.s), den_x));
  const F y = mul(st.u1, den_y);
  const F t = mul(x, y);
  // All five conditions are joined before the only branch, which reveals just whether decoding
  // succeeded. Thirty-two zero bytes pass: s = 0 gives x = 0, y = 1, t = 0, the identity.
  const uint64_t ok =
      st.canonical & (is_negative(st.s) ^ 1) & root.was_square & (is_negative(t) ^ 1) & (is_zero(y) ^ 1);
  if (ok == 0) return std::nullopt;
  const BasicExtended<F> e{x, y, FieldConstants<F>::one, t};
  if constexpr (std::is_same_v<F, Fe>) {
    return e;
  } else {
    return from_wide(e);
  }
}

template <typename F>
std::optional<Extended> decode_on(std::span<const uint8_t, 32> b) {
  F w;
  const DecodeState<F> st = decode_start(b, w);
  return decode_finish(st, sqrt_ratio_m1(FieldConstants<F>::one, w));
}

template <typename F, typename Root>
void decode_batch_on(std::span<const std::array<uint8_t, 32>> in, std::span<std::optional<Extended>> out) {
  std::vector<DecodeState<F>> states(in.size());
  // Numerators of one turn each square root of a ratio into the inverse square root of w[i]. A bad
  // encoding empties only its own result; the other entries are unaffected.
  std::vector<F> ones(in.size(), FieldConstants<F>::one), w(in.size());
  std::vector<Root> roots(in.size());
  for (size_t i = 0; i < in.size(); ++i) states[i] = decode_start(in[i], w[i]);
  sqrt_ratio_m1_batch(std::span<const F>(ones), std::span<const F>(w), std::span<Root>(roots));
  for (size_t i = 0; i < in.size(); ++i) out[i] = decode_finish(states[i], roots[i]);
}

// The encoding in two halves around its inverse square root, so that a batch runs
// the roots side by side.
template <typename F>
struct EncodeState {
  F u1, u2;
};
template <typename F>
EncodeState<F> encode_start(const BasicExtended<F>& p, F& radicand) {
  using namespace field;
  using field::mul;
  const F u1 = mul(add(p.Z, p.Y), sub(p.Z, p.Y));
  const F u2 = mul(p.X, p.Y);
  radicand = mul(u1, square(u2));
  return {u1, u2};
}
template <typename F>
std::array<uint8_t, 32> encode_finish(const BasicExtended<F>& p, const EncodeState<F>& s, const F& invsqrt) {
  using namespace field;
  using field::mul;
  using C = FieldConstants<F>;
  // With I² = 1/(u1·u2²), den1·den2 = 1/u2 = 1/(X·Y); multiplying by T gives 1/Z, since X·Y = Z·T,
  // so no separate inversion is needed. For the identity (0 : 1 : 1 : 0) u1 and u2 are both 0,
  // which makes every denominator 0 and the result 32 zero bytes.
  const F den1 = mul(invsqrt, s.u1);
  const F den2 = mul(invsqrt, s.u2);
  const F z_inv = mul(mul(den1, den2), p.T);
  const F ix0 = mul(p.X, C::sqrt_m1);
  const F iy0 = mul(p.Y, C::sqrt_m1);
  const F enchanted_denominator = mul(den1, C::inv_sqrt_a_minus_d);
  // Several curve points stand for one group element and must encode alike. If the affine product
  // x·y is negative, the coordinates are swapped and multiplied by sqrt_m1; the sign of y is then
  // settled from that of x, and abs settles the final sign. The order matters, since each step
  // uses the x or y chosen before it.
  const uint64_t rotate = is_negative(mul(p.T, z_inv));
  const F x = select(p.X, iy0, rotate);
  F y = select(p.Y, ix0, rotate);
  const F den_inv = select(den2, enchanted_denominator, rotate);
  y = cneg(y, is_negative(mul(x, z_inv)));
  return to_bytes(abs(mul(den_inv, sub(p.Z, y))));
}

template <typename F>
std::array<uint8_t, 32> encode_on(const BasicExtended<F>& p) {
  F radicand;
  const EncodeState<F> s = encode_start(p, radicand);
  // encode_start must run first because it fills radicand. The was_square flag can be ignored: for
  // a point of the group the radicand is a square or zero.
  return encode_finish(p, s, sqrt_ratio_m1(FieldConstants<F>::one, radicand).root);
}

// A point's coordinates on field F.
template <typename F>
BasicExtended<F> on_field(const Extended& e) {
  if constexpr (std::is_same_v<F, Fe>) {
    return e;
  } else {
    return to_wide(e);
  }
}

// Encodes in[k] into out[k] on field F, the inverse square roots side by side.
template <typename F, typename Root>
void encode_batch_on(std::span<const Extended> in, std::span<std::array<uint8_t, 32>> out) {
  std::vector<BasicExtended<F>> pts(in.size());
  std::vector<EncodeState<F>> states(in.size());
  std::vector<F> ones(in.size(), FieldConstants<F>::one), w(in.size());
  std::vector<Root> roots(in.size());
  for (size_t k = 0; k < in.size(); ++k) {
    pts[k] = on_field<F>(in[k]);
    states[k] = encode_start(pts[k], w[k]);
  }
  sqrt_ratio_m1_batch(std::span<const F>(ones), std::span<const F>(w), std::span<Root>(roots));
  for (size_t k = 0; k < in.size(); ++k) out[k] = encode_finish(pts[k], states[k], roots[k].root);
  // These buffers hold values computed from the points, while ones holds only constants. The
  // output is left to the caller, and batch_encode wipes its own copy.
  types::secure_wipe(pts.data(), pts.size() * sizeof(pts[0]));
  types::secure_wipe(states.data(), states.size() * sizeof(states[0]));
  types::secure_wipe(w.data(), w.size() * sizeof(w[0]));
  types::secure_wipe(roots.data(), roots.size() * sizeof(roots[0]));
}

// Class equality: X1*Y2 == Y1*X2 or Y1*Y2 == X1*X2.
template <typename F>
bool equal_on(const BasicExtended<F>& p, const BasicExtended<F>& q) {
  using namespace field;
  using field::mul;
  // Comparing products avoids dividing by Z, which scales both sides alike. The first test matches
  // (x, y) with (-x, -y); the second matches the swapped form (y·sqrt_m1, x·sqrt_m1) that encoding
  // also treats as the same element. Both are always evaluated.
  const uint64_t a = equal(mul(p.X, q.Y), mul(p.Y, q.X));
  const uint64_t b = equal(mul(p.Y, q.Y), mul(p.X, q.X));
  return (a | b) != 0;
}

}  // namespace

std::optional<Point> Point::decode(std::span<const uint8_t, 32> b) {
  const auto e = field::wide_available() ? decode_on<field64::Fe>(b) : decode_on<Fe>(b);
  if (!e) return std::nullopt;
  Point p(*e);
  // Only a canonical encoding gets this far, so the kept bytes equal what encoding the coordinates
  // would produce.
  std::copy(b.begin(), b.end(), p.encoding_.begin());
  p.has_encoding_ = true;
  return p;
}

void Point::decode_batch(std::span<const std::array<uint8_t, 32>> in, std::span<std::optional<Point>> out) {
  if (in.size() != out.size()) quintaros::types::fatal("decode_batch: size mismatch");
  std::vector<std::optional<Extended>> ext(in.size());
  if (field::wide_available()) {
    decode_batch_on<field64::Fe, field64::SqrtRatio>(in, ext);
  } else {
    decode_batch_on<Fe, field::SqrtRatio>(in, ext);
  }
  for (size_t i = 0; i < in.size(); ++i) {
    if (!ext[i]) {
      // The caller's slot may already hold a point, so a failed decode has to clear it.
      out[i].reset();
      continue;
    }
    Point p(*ext[i]);
    p.encoding_ = in[i];
    p.has_encoding_ = true;
    out[i] = p;
  }
}

std::array<uint8_t, 32> Point::encode() const {
  if (has_encoding_) return encoding_;
  return field::wide_available() ? encode_on(to_wide(p_)) : encode_on(p_);
}

Point Point::from_uniform_bytes(std::span<const uint8_t, 64> b) {
  return Point(field::wide_available() ? from_uniform_on<field64::Fe>(b) : from_uniform_on<Fe>(b));
}

Point Point::operator+(const Point& o) const { return Point(to_extended(add(p_, to_cached(o.p_)))); }
Point Point::operator-(const Point& o) const { return Point(to_extended(sub(p_, to_cached(o.p_)))); }
// Negating X changes the sign of X·Y, so T must change too or X·Y = Z·T would no longer hold.
Point Point::operator-() const { return Point(Extended{field::neg(p_.X), p_.Y, p_.Z, field::neg(p_.T)}); }

namespace {

// k*P from the signed radix-16 digits of k, constant time, over the field type F.
template <typename F>
BasicExtended<F> mul_radix16(const BasicExtended<F>& p, const std::array<int8_t, 64>& d) {
  using Cach = BasicCached<F>;
  // table[j] holds (j + 1)·P. acc starts at 2P and gains P each round, from 3P at j = 2 to 8P at j
  // = 7, which covers digit sizes 1 to 8.
  std::array<Cach, 8> table;
  table[0] = to_cached(p);
  const BasicExtended<F> p2 = to_extended(dbl(to_projective(p)));
  BasicExtended<F> acc = p2;
  table[1] = to_cached(p2);
  for (int j = 2; j < 8; ++j) {
    acc = to_extended(add(acc, table[0]));
    table[j] = to_cached(acc);
  }
  // Extended coordinates only where an addition follows; doublings need projective ones.
  BasicCompleted<F> c = add(kIdentityExtendedOf<F>, select_signed<Cach>(table, d[63], kIdentityCachedOf<F>));
  // Each round multiplies by 16 with four doublings, then adds the next lower digit's multiple.
  // For k = 31 the digits are d[1] = 2 and d[0] = -1: 2P becomes 32P, and adding -P gives 31P. The
  // loop runs over all 63 remaining digits whatever their values.
  for (int i = 62; i >= 0; --i) {
    BasicProjective<F> pr = to_projective(dbl(to_projective(c)));
    pr = to_projective(dbl(pr));
    pr = to_projective(dbl(pr));
    c = add(to_extended(dbl(pr)), select_signed<Cach>(table, d[i], kIdentityCachedOf<F>));
  }
  return to_extended(c);
}

}  // namespace

Point Point::mul(const Scalar& k) const {
  auto d = k.to_radix16();
  // The arithmetic is chosen once per multiplication; the point converts at the ends.
  const Extended r = field::wide_available() ? from_wide(mul_radix16(to_wide(p_), d)) : mul_radix16(p_, d);
  // The digits reveal the scalar as fully as k does.
  quintaros::types::secure_wipe(d.data(), d.size());
  return Point(r);
}

void Point::mul_many(std::span<const Point> in, const Scalar& k, std::span<Point> out) {
  if (in.size() != out.size()) quintaros::types::fatal("mul_many: size mismatch");
  size_t i = 0;
  if (detail::x4::in_use() && in.size() >= 4) {
    auto d = k.to_radix16();
    // Groups of four share one set of digits and the rest go through mul: of 10 points, 8 are done
    // here and 2 below. Without x4, i stays 0 and mul handles them all. Each group is computed
    // before it is stored, so in and out may be the same span, but not spans overlapping at an
    // offset.
    for (; i + 4 <= in.size(); i += 4) {
      const auto r = detail::x4::mul4_radix16({in[i].p_, in[i + 1].p_, in[i + 2].p_, in[i + 3].p_}, d);
      for (size_t j = 0; j < 4; ++j) out[i + j] = Point(r[j]);
    }
    quintaros::types::secure_wipe(d.data(), d.size());
  }
  for (; i < in.size(); ++i) out[i] = in[i].mul(k);
}

Point Point::mul_vartime(const Scalar& k) const {
  // The term only points into this table, so the table must outlive the call below. Running time
  // depends on k, which therefore must not be secret.
  const CachedNafTable table(*this);
  NafTerm term{k.to_wnaf_vartime(5), nullptr, nullptr, table.odd.data(), table.wide_data()};
  return straus_vartime(std::span<const NafTerm>(&term, 1));
}

// The identity's class is X == 0 or Y == 0 (the equality below against (0 : 1 : 1 : 0)).
bool Point::is_identity() const {
  // This accepts (0, 1), (0, -1) and the two points with y = 0, which all stand for the identity.
  const uint64_t x_zero = field::is_zero(p_.X), y_zero = field::is_zero(p_.Y);
  return (x_zero | y_zero) != 0;
}

bool Point::operator==(const Point& o) const {
  return field::wide_available() ? equal_on(to_wide(p_), to_wide(o.p_)) : equal_on(p_, o.p_);
}

void Point::batch_encode(std::span<const Point> in, std::span<std::array<uint8_t, 32>> out) {
  if (in.size() != out.size()) quintaros::types::fatal("batch_encode: size mismatch");
  // Points that kept the bytes they were decoded from give those bytes back, as encode
  // does; the others are encoded together.
  std::vector<size_t> at;
  std::vector<Extended> pending;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].has_encoding_) {
      out[i] = in[i].encoding_;
    } else {
      at.push_back(i);
      pending.push_back(in[i].p_);
    }
  }
  std::vector<std::array<uint8_t, 32>> encoded(pending.size());
  if (field::wide_available()) {
    encode_batch_on<field64::Fe, field64::SqrtRatio>(pending, encoded);
  } else {
    encode_batch_on<Fe, field::SqrtRatio>(pending, encoded);
  }
  // at[k] is the input position of pending[k]. If only points 1 and 3 of four lack kept bytes, at
  // is {1, 3} and encoded[1] goes to out[3].
  for (size_t k = 0; k < at.size(); ++k) out[at[k]] = encoded[k];
  types::secure_wipe(pending.data(), pending.size() * sizeof(Extended));
  types::secure_wipe(encoded.data(), encoded.size() * sizeof(encoded[0]));
}

Point mul_base(const Scalar& k) { return base_radix_table().mul(k); }

}  // namespace quintaros::crypto
