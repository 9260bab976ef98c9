/*
 * Makes and checks the signature that ties an input key A to a one-time key K. Signer and verifier
 * take c and the signed digest from the same two functions, so any change to a tag or to the order
 * of the hashed keys invalidates existing signatures.
 */
#include "crypto/binding.h"

#include "crypto/detail/wide_hash.h"
#include "crypto/generators.h"
#include "crypto/schnorr.h"

namespace quintaros::crypto::binding {

Scalar coefficient(const types::Bytes32& input_key, const types::Bytes32& one_time_key) {
  return detail::wide_hash_scalar("quintaros:input:key:coeff:v1", {input_key, one_time_key});
}

Digest message(const types::Bytes32& target, const types::Bytes32& input_key) {
  return hash_multi("quintaros:input:bind:v1", {target, input_key});
}

std::optional<Point> binding_key(const types::Bytes32& input_key, const types::Bytes32& one_time_key) {
  auto a = Point::decode(input_key);
  if (!a) return std::nullopt;
  auto k = Point::decode(one_time_key);
  if (!k) return std::nullopt;
  // Both keys and c are public.
  return *a + k->mul_vartime(coefficient(input_key, one_time_key));
}

bool verify_input_key(const types::Bytes32& target, const types::Bytes32& input_key, const types::Bytes32& one_time_key,
                      const SchnorrSig& sig) {
  auto p = binding_key(input_key, one_time_key);
  if (!p) return false;
  Digest m = message(target, input_key);
  return schnorr::verify(*p, generator_b(), m, sig);
}

InputKey sign_input_key(const types::Bytes32& target, const Scalar& input_secret, const Scalar& one_time_secret) {
  InputKey out;
  // A is encoded first because c is hashed from its bytes, and x depends on c.
  out.input_key = mul_base(input_secret).encode();
  const types::Bytes32 one_time_key = mul_base(one_time_secret).encode();
  // Secret counterpart of binding_key: with a = 5, k = 3 and c = 2, x is 11, and A + c·K = 5·B +
  // 2·(3·B) = 11·B.
  Scalar x = input_secret + coefficient(out.input_key, one_time_key) * one_time_secret;
  detail::WipeOnExit wipe_x(x);
  out.key_sig = schnorr::sign(x, generator_b(), message(target, out.input_key));
  return out;
}

}  // namespace quintaros::crypto::binding
