/*
 * These tests sign an input key together with the one-time key of the output it spends, and check
 * which changes make the signature fail. Both calls join the two keys into one, a·B + c·(k·B),
 * where c is hashed from the encoded keys and the signed message is hashed from the commitment and
 * the input key. The tests rebuild c, the joined key and the message by hand, so a change in
 * hashing shows even if signing and verifying still agree with each other. The fixture supplies
 * one fixed spend, which the refusal cases then alter.
 */
#include "crypto/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/schnorr.h"
#include "inputs.h"

namespace quintaros::crypto {
namespace {

using test_support::scalar_from;

// One spend: input secret a, one-time secret k of the spent output, commitment X.
class InputBinding : public ::testing::Test {
 protected:
  Scalar a = scalar_from("input secret");
  Scalar k = scalar_from("one-time secret");
  types::Bytes32 x = mul_base(scalar_from("commitment")).encode();
  // Initialisers run in declaration order, so k must stay declared above this line.
  types::Bytes32 one_time_key = mul_base(k).encode();
};

TEST_F(InputBinding, SignatureByTheSpenderVerifies) {
  auto signed_key = binding::sign_input_key(x, a, k);
  EXPECT_EQ(signed_key.input_key, mul_base(a).encode());
  EXPECT_TRUE(binding::verify_input_key(x, signed_key.input_key, one_time_key, signed_key.key_sig));
}

// (a + c·k)·B equals a·B + c·(k·B), so a verifier reaches the same key from the two public
// encodings, without either secret.
TEST_F(InputBinding, BindingKeyIsTheCombinedSecretTimesB) {
  const types::Bytes32 input_key = mul_base(a).encode();
  auto p = binding::binding_key(input_key, one_time_key);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, mul_base(a + binding::coefficient(input_key, one_time_key) * k));
}

// The coefficient and the message from the tagged hash directly: c0 is the low half.
TEST_F(InputBinding, CoefficientAndMessageLayout) {
  const types::Bytes32 input_key = mul_base(a).encode();
  // The suffixes are the text characters 0 and 1. They make two different digests, which together
  // fill the 64 bytes that from_wide reduces to a scalar.
  const Digest c0 = hash_multi("quintaros:input:key:coeff:v1", {input_key, one_time_key, types::as_bytes("0")});
  const Digest c1 = hash_multi("quintaros:input:key:coeff:v1", {input_key, one_time_key, types::as_bytes("1")});
  types::Bytes64 wide;
  std::copy(c0.begin(), c0.end(), wide.begin());
  std::copy(c1.begin(), c1.end(), wide.begin() + 32);
  const Scalar c = Scalar::from_wide(wide);
  EXPECT_EQ(binding::coefficient(input_key, one_time_key), c);
  const Digest m = hash_multi("quintaros:input:bind:v1", {x, input_key});
  EXPECT_EQ(binding::message(x, input_key), m);
  const auto s = binding::sign_input_key(x, a, k);
  // Plain Schnorr verification against the rebuilt c and m shows that sign_input_key used this
  // very key and message.
  EXPECT_TRUE(schnorr::verify(mul_base(a + c * k), generator_b(), m, s.key_sig));
}

TEST_F(InputBinding, Refusals) {
  const auto good = binding::sign_input_key(x, a, k);
  const types::Bytes32 input_key = good.input_key;
  // As a little-endian number, 32 bytes of 0xff exceed the field prime, so no Ristretto point has
  // this encoding.
  const types::Bytes32 no_point = [] {
    types::Bytes32 b;
    b.fill(0xff);
    return b;
  }();
  struct Case {
    std::string name;
    types::Bytes32 target, input_key, one_time_key;
    SchnorrSig sig;
  };
  // The target only enters the message hash, so one flipped bit gives another message whether or
  // not the bytes still decode.
  types::Bytes32 other_x = x;
  other_x[31] ^= 1;
  // a + k instead of a + c·k: what a spender who ignores the coefficient would sign.
  const SchnorrSig without_coefficient =
      schnorr::sign(a + k, generator_b(), binding::message(x, input_key));
  // Right secret, wrong generator.
  const Scalar c = binding::coefficient(input_key, one_time_key);
  const SchnorrSig under_h = schnorr::sign(a + c * k, generator_h(), binding::message(x, input_key));
  // A spender who knows a but not k.
  const auto wrong_owner = binding::sign_input_key(x, a, scalar_from("someone else"));
  SchnorrSig bad_s = good.key_sig;
  bad_s.s[0] ^= 1;

  const std::vector<Case> cases = {
      {"keys swapped", x, one_time_key, input_key, good.key_sig},
      {"target differs in one byte", other_x, input_key, one_time_key, good.key_sig},
      {"signed with a + k", x, input_key, one_time_key, without_coefficient},
      {"signed under H", x, input_key, one_time_key, under_h},
      {"signer lacks the one-time secret", x, input_key, one_time_key, wrong_owner.key_sig},
      {"input key not a point", x, no_point, one_time_key, good.key_sig},
      {"one-time key not a point", x, input_key, no_point, good.key_sig},
      {"signature changed", x, input_key, one_time_key, bad_s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(binding::verify_input_key(tc.target, tc.input_key, tc.one_time_key, tc.sig));
  }
}

TEST_F(InputBinding, IdentityKeysAreNotRefused) {
  // a = 0 publishes the identity as input key; k = 0 makes the one-time key the identity.
  for (auto [ai, ki] : {std::pair{Scalar::zero(), k}, std::pair{a, Scalar::zero()}}) {
    // The combined secret is then c·k or just a, and the signer still knows it.
    auto s = binding::sign_input_key(x, ai, ki);
    EXPECT_TRUE(binding::verify_input_key(x, s.input_key, mul_base(ki).encode(), s.key_sig));
  }
}

// Unlike the two keys, which must decode to points, the target may be any 32 bytes.
TEST_F(InputBinding, TargetIsHashedWithoutDecoding) {
  types::Bytes32 not_a_point;
  not_a_point.fill(0xee);
  auto s = binding::sign_input_key(not_a_point, a, k);
  EXPECT_TRUE(binding::verify_input_key(not_a_point, s.input_key, one_time_key, s.key_sig));
}

}  // namespace
}  // namespace quintaros::crypto
