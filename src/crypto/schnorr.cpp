#include "crypto/schnorr.h"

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
Point mul_generator(const Scalar& k, const Point& G) {
  if (G == generator_b()) return mul_base(k);
  if (G == generator_h()) return mul_h(k);
  return G.mul(k);
}

Scalar challenge(std::span<const uint8_t, 32> r, std::span<const uint8_t, 32> p, std::span<const uint8_t> msg) {
  std::array<uint8_t, 64> wide;
  const Digest c0 = hash_multi(kChallengeTag, {r, p, msg, as_bytes("c0")});
  const Digest c1 = hash_multi(kChallengeTag, {r, p, msg, as_bytes("c1")});
  std::copy(c0.begin(), c0.end(), wide.begin());
  std::copy(c1.begin(), c1.end(), wide.begin() + 32);
  return Scalar::from_wide(wide);
}

}  // namespace

SchnorrSig sign(const Scalar& x, const Point& G, std::span<const uint8_t> msg) {
  const auto p = mul_generator(x, G).encode();
  SecretArray<32> rnd;
  (void)system_random(rnd.span());  // on failure rnd stays zero and the nonce depends on x and msg only
  SecretArray<32> x_bytes(x.to_bytes());
  SecretArray<64> wide;
  const SecretArray<32> k0(hash_multi(kNonceTag, {x_bytes.span(), msg, rnd.span(), as_bytes("k0")}));
  const SecretArray<32> k1(hash_multi(kNonceTag, {x_bytes.span(), msg, rnd.span(), as_bytes("k1")}));
  std::copy(k0.array().begin(), k0.array().end(), wide.array().begin());
  std::copy(k1.array().begin(), k1.array().end(), wide.array().begin() + 32);
  Scalar k = Scalar::from_wide(wide.span());
  SchnorrSig sig;
  sig.r = mul_generator(k, G).encode();
  const Scalar e = challenge(sig.r, p, msg);
  Scalar s = k + e * x;
  sig.s = s.to_bytes();
  k.wipe();
  s.wipe();
  return sig;
}

bool verify(const Point& P, const Point& G, std::span<const uint8_t> msg, const SchnorrSig& sig) {
  const auto R = Point::decode(sig.r);
  if (!R) return false;
  const auto s = Scalar::from_canonical(sig.s);
  if (!s) return false;
  const auto p = P.encode();
  const Scalar e = challenge(sig.r, p, msg);
  // s*G - e*P as one interleaved double multiplication.
  std::optional<detail::CachedNafTable> g_table;
  std::array<detail::NafTerm, 2> terms;
  terms[0].naf = s->to_wnaf_vartime(8);
  if (G == generator_b()) {
    terms[0].affine = detail::base_naf_table().odd.data();
  } else if (G == generator_h()) {
    terms[0].affine = detail::h_naf_table().odd.data();
  } else {
    g_table.emplace(G, 5);
    terms[0].naf = s->to_wnaf_vartime(5);
    terms[0].cached = g_table->odd.data();
  }
  const detail::CachedNafTable p_table(P, 5);
  terms[1].naf = (-e).to_wnaf_vartime(5);
  terms[1].cached = p_table.odd.data();
  return detail::straus_vartime(terms) == *R;
}

}  // namespace quintaros::crypto::schnorr
