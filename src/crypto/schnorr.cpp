/*
 * Signs and checks messages under a generator passed at run time. Both directions sort that
 * generator into B, H or another point, which decides whether precomputed tables can serve, and
 * both take the challenge from the same function over encoded points, so they hash identical
 * bytes. Signing uses constant-time multiplications and wipes its nonce; checking handles public
 * data and uses variable-time recodings.
 */
#include "crypto/schnorr.h"

#include "crypto/detail/lattice.h"
#include "crypto/detail/tables.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "types/bytes.h"
#include "types/secret.h"

namespace quintaros::crypto::schnorr {

namespace {

constexpr std::string_view kNonceTag = "quintaros:schnorr:nonce";
constexpr std::string_view kChallengeTag = "quintaros:schnorr:v2";

// k*G, constant time, through the fixed tables when G is B or H.
enum class Generator { B, H, Other };
// The generator is public; callers mostly pass the shared objects themselves.
Generator classify(const Point& G) {
  if (&G == &generator_b()) return Generator::B;
  if (&G == &generator_h()) return Generator::H;
  if (G == generator_b()) return Generator::B;
  if (G == generator_h()) return Generator::H;
  return Generator::Other;
}

// Branches on the public `which`, not on k. It must come from classify(G), because the two table
// cases ignore G.
Point mul_generator(const Scalar& k, const Point& G, Generator which) {
  switch (which) {
    case Generator::B: return mul_base(k);
    case Generator::H: return mul_h(k);
    case Generator::Other: break;
  }
  return G.mul(k);
}

}  // namespace

Scalar challenge(std::span<const uint8_t, 32> r, std::span<const uint8_t, 32> p, std::span<const uint8_t> msg) {
  std::array<uint8_t, 64> wide;
  // The digests become the low and high halves of one 512-bit integer; reducing a value so much
  // wider than l leaves e almost unbiased.
  const Digest c0 = hash_multi(kChallengeTag, {r, p, msg, types::as_bytes("c0")});
  const Digest c1 = hash_multi(kChallengeTag, {r, p, msg, types::as_bytes("c1")});
  std::copy(c0.begin(), c0.end(), wide.begin());
  std::copy(c1.begin(), c1.end(), wide.begin() + 32);
  return Scalar::from_wide(wide);
}

SchnorrSig sign(const Scalar& x, const Point& G, std::span<const uint8_t> msg) {
  const Generator which = classify(G);
  const auto p = mul_generator(x, G, which).encode();
  types::SecretArray<32> rnd;
  (void)system_random(rnd.span());  // on failure rnd stays zero and the nonce depends on x and msg only
  types::SecretArray<32> x_bytes(x.to_bytes());
  types::SecretArray<64> wide;
  // One k used for two messages would reveal x as (s1 - s2)/(e1 - e2), so the message is hashed
  // into the nonce.
  const types::SecretArray<32> k0(hash_multi(kNonceTag, {x_bytes.span(), msg, rnd.span(), types::as_bytes("k0")}));
  const types::SecretArray<32> k1(hash_multi(kNonceTag, {x_bytes.span(), msg, rnd.span(), types::as_bytes("k1")}));
  std::copy(k0.array().begin(), k0.array().end(), wide.array().begin());
  std::copy(k1.array().begin(), k1.array().end(), wide.array().begin() + 32);
  Scalar k = Scalar::from_wide(wide.span());
  SchnorrSig sig;
  sig.r = mul_generator(k, G, which).encode();
  const Scalar e = challenge(sig.r, p, msg);
  Scalar ex = e * x;
  Scalar s = k + ex;
  sig.s = s.to_bytes();
  // Anyone can recompute e from public data, so a leftover k or ex would give x as (s - k)/e or
  // ex/e.
  k.wipe();
  ex.wipe();
  s.wipe();
  return sig;
}

bool verify(const Point& P, const Point& G, std::span<const uint8_t> msg, const SchnorrSig& sig) {
  const auto R = Point::decode(sig.r);
  if (!R) return false;
  // Without the range check s + l would satisfy the same equation, giving one signature a second
  // encoding.
  const auto s = Scalar::from_canonical(sig.s);
  if (!s) return false;
  const auto p = P.encode();
  const Scalar e = challenge(sig.r, p, msg);

  const Generator which = classify(G);
  const bool is_b = which == Generator::B;
  if (which == Generator::Other) {
    // An arbitrary generator: s*G - e*P as one interleaved double multiplication.
    const detail::CachedNafTable g_table(G), p_table(P);
    std::array<detail::NafTerm, 2> terms;
    terms[0].naf = s->to_wnaf_vartime(5);
    terms[0].cached = g_table.odd.data();
    terms[0].cached_wide = g_table.wide_data();
    terms[1].naf = e.to_wnaf_vartime(5);
    terms[1].cached = p_table.odd.data();
    terms[1].cached_wide = p_table.wide_data();
    terms[1].negate = true;
    return detail::straus_vartime(terms) == *R;
  }
  // A fixed generator: with e = a/b (a, b of 127 bits), check
  // |b|s*G - (sign b)a*P - |b|*R == 0, where |b|s*G splits over the tables of G and 2^128 G.
  const auto q = detail::half_size_quotient_vartime(e);
  // The product is reduced mod l, then cut at 128 bits: u = 2^130 + 7 gives lo = 7 and hi = 4,
  // hence 7*G + 4*(2^128 G). Both halves are below l, so from_canonical below always yields a
  // value.
  const auto u = (q.b_abs * *s).to_bytes();
  std::array<uint8_t, 32> lo{}, hi{};
  std::copy(u.begin(), u.begin() + 16, lo.begin());
  std::copy(u.begin() + 16, u.end(), hi.begin());
  const detail::CachedNafTable p_table(P), r_table(*R);
  std::array<detail::NafTerm, 4> terms;
  terms[0].naf = Scalar::from_canonical(lo)->to_wnaf_vartime(8);
  const detail::AffineNafTable& low = is_b ? detail::base_naf_table() : detail::h_naf_table();
  const detail::AffineNafTable& high = is_b ? detail::base_high_naf_table() : detail::h_high_naf_table();
  terms[0].affine = low.odd.data();
  terms[0].affine_wide = low.wide_data();
  terms[1].naf = Scalar::from_canonical(hi)->to_wnaf_vartime(8);
  terms[1].affine = high.odd.data();
  terms[1].affine_wide = high.wide_data();
  terms[2].naf = q.a.to_wnaf_vartime(5);
  terms[2].cached = p_table.odd.data();
  terms[2].cached_wide = p_table.wide_data();
  // Scaling by |b| turns e into a or -a. With a toy l = 13 and e = 5, b = 3 gives a = 2 and P is
  // subtracted twice; b = -5 gives a = 1 and P is added once.
  terms[2].negate = !q.b_negative;
  terms[3].naf = q.b_abs.to_wnaf_vartime(5);
  terms[3].cached = r_table.odd.data();
  terms[3].cached_wide = r_table.wide_data();
  terms[3].negate = true;
  // A nonzero |b| is invertible modulo the prime l, so the scaled sum is the identity exactly when
  // s*G - e*P - R is.
  return detail::straus_vartime(terms).is_identity();
}

}  // namespace quintaros::crypto::schnorr
