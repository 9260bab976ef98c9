#include "crypto/field25519.h"

#include <vector>

#include "types/fatal.h"

namespace quintaros::crypto::field {

namespace detail {
void limb_bound_violated() { quintaros::fatal("field element limb out of bounds"); }
}  // namespace detail

Fe from_bytes(std::span<const uint8_t, 32> b) {
  auto load = [&](int i) {
    uint64_t x = 0;
    for (int j = 7; j >= 0; --j) x = (x << 8) | b[i + j];
    return x;
  };
  const uint64_t w0 = load(0), w1 = load(8), w2 = load(16), w3 = load(24);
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
  return ((diff - 1) >> 63) & 1;
}

uint64_t is_zero(const Fe& a) { return equal(a, kZero); }

uint64_t is_negative(const Fe& a) { return to_bytes(a)[0] & 1; }

namespace {
// Returns (a^(2^250 - 1), a^11): the shared head of the inversion and square-root chains.
struct ChainHead {
  Fe t250;
  Fe a11;
};
ChainHead chain_head(const Fe& a) {
  Fe a2 = square(a);
  Fe a8 = square_n(a2, 2);
  Fe a9 = mul(a8, a);
  Fe a11 = mul(a9, a2);
  Fe t5 = mul(square(a11), a9);                  // 2^5 - 1
  Fe t10 = mul(square_n(t5, 5), t5);             // 2^10 - 1
  Fe t20 = mul(square_n(t10, 10), t10);          // 2^20 - 1
  Fe t40 = mul(square_n(t20, 20), t20);          // 2^40 - 1
  Fe t50 = mul(square_n(t40, 10), t10);          // 2^50 - 1
  Fe t100 = mul(square_n(t50, 50), t50);         // 2^100 - 1
  Fe t200 = mul(square_n(t100, 100), t100);      // 2^200 - 1
  Fe t250 = mul(square_n(t200, 50), t50);        // 2^250 - 1
  return {t250, a11};
}
}  // namespace

Fe invert(const Fe& a) {
  const ChainHead h = chain_head(a);
  return mul(square_n(h.t250, 5), h.a11);  // 2^255 - 32 + 11 = p - 2
}

Fe pow_p58(const Fe& a) {
  const ChainHead h = chain_head(a);
  return mul(square_n(h.t250, 2), a);  // 2^252 - 3
}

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
    const Fe xi = xs[i];
    xs[i] = select(mul(inv, prefix[i]), kZero, zero);
    inv = select(mul(inv, xi), inv, zero);
  }
}

SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v) {
  const Fe v3 = mul(square(v), v);
  const Fe v7 = mul(square(v3), v);
  Fe r = mul(mul(u, v3), pow_p58(mul(u, v7)));
  const Fe check = mul(v, square(r));
  const Fe neg_u = neg(u);
  const uint64_t correct_sign = equal(check, u);
  const uint64_t flipped_sign = equal(check, neg_u);
  const uint64_t flipped_sign_i = equal(check, mul(neg_u, kSqrtM1));
  r = select(r, mul(kSqrtM1, r), flipped_sign | flipped_sign_i);
  return SqrtRatio{correct_sign | flipped_sign, abs(r)};
}

}  // namespace quintaros::crypto::field
