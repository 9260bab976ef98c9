#include "crypto/ristretto.h"

#include <vector>

#include "crypto/detail/edwards.h"
#include "crypto/detail/tables.h"
#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto {

using field::Fe;
using namespace detail;

namespace {

// RFC 9496 MAP: one field element to a curve point.
Extended map_to_point(const Fe& t) {
  using namespace field;
  const Fe r = mul(kSqrtM1, square(t));
  const Fe u = mul(add(r, kOne), kOneMinusDSq);
  const Fe v = mul(sub(neg(kOne), mul(r, kD)), add(r, kD));
  auto [was_square, s] = sqrt_ratio_m1(u, v);
  const Fe s_prime = neg(abs(mul(s, t)));
  s = select(s_prime, s, was_square);
  const Fe c = select(r, neg(kOne), was_square);
  const Fe n = sub(mul(mul(c, sub(r, kOne)), kDMinusOneSq), v);
  const Fe w0 = mul(add(s, s), v);
  const Fe w1 = mul(n, kSqrtAdMinusOne);
  const Fe ss = square(s);
  const Fe w2 = sub(kOne, ss);
  const Fe w3 = carry(add(kOne, ss));
  return Extended{mul(w0, w3), mul(w2, w1), mul(w1, w3), mul(w0, w2)};
}

}  // namespace

Point::Point() : p_(kIdentityExtended) {}

const Point& Point::base() {
  static const Point b(Extended{
      Fe{{0x62d608f25d51aULL, 0x412a4b4f6592aULL, 0x75b7171a4b31dULL, 0x1ff60527118feULL, 0x216936d3cd6e5ULL}},
      Fe{{0x6666666666658ULL, 0x4ccccccccccccULL, 0x1999999999999ULL, 0x3333333333333ULL, 0x6666666666666ULL}},
      field::kOne,
      Fe{{0x68ab3a5b7dda3ULL, 0xeea2a5eadbbULL, 0x2af8df483c27eULL, 0x332b375274732ULL, 0x67875f0fd78b7ULL}}});
  return b;
}

namespace {

// The parts of a decode before and after its inverse square root, so that several
// decodes can share one interleaved run of the exponent chains.
struct DecodeState {
  Fe s, u1, u2, v;
  uint64_t canonical;
};

DecodeState decode_start(std::span<const uint8_t, 32> b, Fe& sqrt_input) {
  using namespace field;
  using field::mul;
  DecodeState st;
  st.s = from_bytes(b);
  // Canonical: re-encoding gives the same bytes (so s < p and bit 255 clear), s >= 0.
  const auto again = to_bytes(st.s);
  uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(again[i] ^ b[i]);
  st.canonical = ct_eq(diff, 0);
  const Fe ss = square(st.s);
  st.u1 = sub(kOne, ss);
  st.u2 = carry(add(kOne, ss));
  const Fe u2_sqr = square(st.u2);
  st.v = sub(neg(mul(kD, square(st.u1))), u2_sqr);
  sqrt_input = mul(st.v, u2_sqr);
  return st;
}

// The point, or nothing when the bytes were no canonical encoding of one.
std::optional<Extended> decode_finish(const DecodeState& st, const field::SqrtRatio& root) {
  using namespace field;
  using field::mul;
  const Fe den_x = mul(root.root, st.u2);
  const Fe den_y = mul(mul(root.root, den_x), st.v);
  const Fe x = abs(mul(add(st.s, st.s), den_x));
  const Fe y = mul(st.u1, den_y);
  const Fe t = mul(x, y);
  const uint64_t ok =
      st.canonical & (is_negative(st.s) ^ 1) & root.was_square & (is_negative(t) ^ 1) & (is_zero(y) ^ 1);
  if (ok == 0) return std::nullopt;
  return Extended{x, y, kOne, t};
}

}  // namespace

std::optional<Point> Point::decode(std::span<const uint8_t, 32> b) {
  Fe w;
  const DecodeState st = decode_start(b, w);
  const auto e = decode_finish(st, field::sqrt_ratio_m1(field::kOne, w));
  if (!e) return std::nullopt;
  Point p(*e);
  std::copy(b.begin(), b.end(), p.encoding_.begin());
  p.has_encoding_ = true;
  return p;
}

void Point::decode_batch(std::span<const std::array<uint8_t, 32>> in, std::span<std::optional<Point>> out) {
  if (in.size() != out.size()) quintaros::fatal("decode_batch: size mismatch");
  std::vector<DecodeState> states(in.size());
  std::vector<Fe> ones(in.size(), field::kOne), w(in.size());
  std::vector<field::SqrtRatio> roots(in.size());
  for (size_t i = 0; i < in.size(); ++i) states[i] = decode_start(in[i], w[i]);
  field::sqrt_ratio_m1_batch(ones, w, roots);
  for (size_t i = 0; i < in.size(); ++i) {
    const auto e = decode_finish(states[i], roots[i]);
    if (!e) {
      out[i].reset();
      continue;
    }
    Point p(*e);
    p.encoding_ = in[i];
    p.has_encoding_ = true;
    out[i] = p;
  }
}

std::array<uint8_t, 32> Point::encode() const {
  using namespace field;
  using field::mul;
  if (has_encoding_) return encoding_;
  const Extended& p = p_;
  const Fe u1 = mul(add(p.Z, p.Y), sub(p.Z, p.Y));
  const Fe u2 = mul(p.X, p.Y);
  const auto [was_square, invsqrt] = sqrt_ratio_m1(kOne, mul(u1, square(u2)));
  (void)was_square;
  const Fe den1 = mul(invsqrt, u1);
  const Fe den2 = mul(invsqrt, u2);
  const Fe z_inv = mul(mul(den1, den2), p.T);
  const Fe ix0 = mul(p.X, kSqrtM1);
  const Fe iy0 = mul(p.Y, kSqrtM1);
  const Fe enchanted_denominator = mul(den1, kInvSqrtAMinusD);
  const uint64_t rotate = is_negative(mul(p.T, z_inv));
  const Fe x = select(p.X, iy0, rotate);
  Fe y = select(p.Y, ix0, rotate);
  const Fe den_inv = select(den2, enchanted_denominator, rotate);
  y = cneg(y, is_negative(mul(x, z_inv)));
  return to_bytes(abs(mul(den_inv, sub(p.Z, y))));
}

Point Point::from_uniform_bytes(std::span<const uint8_t, 64> b) {
  std::array<uint8_t, 32> half;
  std::copy(b.begin(), b.begin() + 32, half.begin());
  half[31] &= 0x7f;
  const Extended p1 = map_to_point(field::from_bytes(half));
  std::copy(b.begin() + 32, b.end(), half.begin());
  half[31] &= 0x7f;
  const Extended p2 = map_to_point(field::from_bytes(half));
  return Point(to_extended(add(p1, to_cached(p2))));
}

Point Point::operator+(const Point& o) const { return Point(to_extended(add(p_, to_cached(o.p_)))); }
Point Point::operator-(const Point& o) const { return Point(to_extended(sub(p_, to_cached(o.p_)))); }
Point Point::operator-() const { return Point(Extended{field::neg(p_.X), p_.Y, p_.Z, field::neg(p_.T)}); }

namespace {

// k*P from the signed radix-16 digits of k, constant time, over the field type F.
template <typename F>
BasicExtended<F> mul_radix16(const BasicExtended<F>& p, const std::array<int8_t, 64>& d) {
  using Cach = BasicCached<F>;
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
  // The field is chosen once per multiplication; the point converts at the ends.
  const Extended r = field::wide_available() ? from_wide(mul_radix16(to_wide(p_), d)) : mul_radix16(p_, d);
  quintaros::secure_wipe(d.data(), d.size());
  return Point(r);
}

Point Point::mul_vartime(const Scalar& k) const {
  const CachedNafTable table(*this);
  NafTerm term{k.to_wnaf_vartime(5), nullptr, nullptr, table.odd.data()};
  return straus_vartime(std::span<const NafTerm>(&term, 1));
}

bool Point::is_identity() const { return *this == Point(); }

bool Point::operator==(const Point& o) const {
  using field::mul;
  const uint64_t a = field::equal(mul(p_.X, o.p_.Y), mul(p_.Y, o.p_.X));
  const uint64_t b = field::equal(mul(p_.Y, o.p_.Y), mul(p_.X, o.p_.X));
  return (a | b) != 0;
}

void Point::batch_encode(std::span<const Point> in, std::span<std::array<uint8_t, 32>> out) {
  if (in.size() != out.size()) quintaros::fatal("batch_encode: size mismatch");
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i].encode();
}

Point mul_base(const Scalar& k) { return base_radix_table().mul(k); }

}  // namespace quintaros::crypto
