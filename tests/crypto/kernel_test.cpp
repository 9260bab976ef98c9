#include "crypto/kernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/schnorr.h"

namespace quintaros::crypto {
namespace {

Scalar scalar_from(std::string_view label) {
  Digest d = hash_multi("test:scalar", {as_bytes(label)});
  Bytes64 wide{};
  std::copy(d.begin(), d.end(), wide.begin());
  return Scalar::from_wide(wide);
}

Commitment not_a_point() {
  Commitment c;
  c.bytes.fill(0xff);
  return c;
}

// A plain kernel with fee and stealth pair, signed by its owner; the secrets are kept.
class SignedKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    k = kernel::make(KernelFeature::Plain, 250, 0, 1200, r);
    kernel::add_stealth(k, e);
  }
  Scalar r = scalar_from("excess blind");
  Scalar e = scalar_from("stealth secret");
  TxKernel k;
};

TEST_F(SignedKernel, FreshKernelPassesEveryCheck) {
  EXPECT_TRUE(k.check_shape().has_value());
  EXPECT_TRUE(k.verify_signature());
  auto s = k.verified_stealth_excess();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, mul_base(e));
  EXPECT_EQ(k.excess.bytes, mul_h(r).encode());
}

TEST_F(SignedKernel, MessageLayout) {
  // feature, three u64 little endian, excess: five parts under the kernel tag.
  const uint8_t feature = 0;
  const Bytes fee = {250, 0, 0, 0, 0, 0, 0, 0}, reward(8, 0), lock = {0xb0, 0x04, 0, 0, 0, 0, 0, 0};
  const Digest expected =
      hash_multi("quintaros:kernel:v2", {std::span<const uint8_t>(&feature, 1), fee, reward, lock, k.excess.bytes});
  EXPECT_EQ(k.message(), expected);
  EXPECT_EQ(k.stealth_message(), hash_multi("quintaros:kernel:stealth:v1", {expected, *k.stealth_excess}));
}

TEST_F(SignedKernel, EveryMessageFieldIsCovered) {
  const std::vector<std::pair<std::string, std::function<void(TxKernel&)>>> changes = {
      {"feature", [](TxKernel& x) { x.feature = KernelFeature::Coinbase; }},
      {"fee", [](TxKernel& x) { x.fee_darks += 1; }},
      {"reward", [](TxKernel& x) { x.reward_darks = 1; }},
      {"lock height", [](TxKernel& x) { x.lock_height -= 1; }},
      {"excess", [this](TxKernel& x) { x.excess.bytes = mul_h(r + Scalar::one()).encode(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TxKernel changed = k;
    change(changed);
    EXPECT_FALSE(changed.verify_signature());
    EXPECT_FALSE(changed.verified_stealth_excess().has_value());
  }
}

TEST_F(SignedKernel, StealthPairIsOutsideTheExcessSignature) {
  const std::vector<std::pair<std::string, std::function<void(TxKernel&)>>> changes = {
      {"both removed", [](TxKernel& x) { x.stealth_excess.reset(), x.stealth_sig.reset(); }},
      {"excess replaced", [](TxKernel& x) { x.stealth_excess = mul_base(Scalar::one()).encode(); }},
      {"signature replaced", [this](TxKernel& x) { x.stealth_sig = x.excess_sig; }},
      {"only the excess left", [](TxKernel& x) { x.stealth_sig.reset(); }},
      {"only the signature left", [](TxKernel& x) { x.stealth_excess.reset(); }},
      {"excess not a point", [](TxKernel& x) { x.stealth_excess->fill(0xff); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TxKernel changed = k;
    change(changed);
    EXPECT_TRUE(changed.verify_signature());
    EXPECT_FALSE(changed.verified_stealth_excess().has_value());
  }
}

TEST_F(SignedKernel, EachSignatureOnlyUnderItsGenerator) {
  TxKernel swapped = k;
  swapped.excess_sig = schnorr::sign(r, generator_b(), k.message());  // B instead of H
  EXPECT_FALSE(swapped.verify_signature());
  swapped = k;
  swapped.stealth_sig = schnorr::sign(e, generator_h(), k.stealth_message());  // H instead of B
  EXPECT_FALSE(swapped.verified_stealth_excess().has_value());
}

TEST(KernelStealth, IdentityStealthExcessIsAccepted) {
  TxKernel k = kernel::make(KernelFeature::Plain, 1, 0, 0, scalar_from("r"));
  kernel::add_stealth(k, Scalar::zero());
  EXPECT_EQ(*k.stealth_excess, Bytes32{});
  auto s = k.verified_stealth_excess();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->is_identity());
}

TEST(KernelShape, CasesInOrder) {
  const Scalar r = scalar_from("shape");
  struct Case {
    std::string name;
    TxKernel kernel;
    std::optional<KernelShapeError> shape;  // none: passes
    bool signature;
  };
  TxKernel identity = kernel::make(KernelFeature::Plain, 1, 0, 0, r);
  identity.excess = Commitment{};
  TxKernel coinbase_fee_bad_excess = kernel::make(KernelFeature::Coinbase, 1, 50, 7, r);
  coinbase_fee_bad_excess.excess = not_a_point();
  TxKernel plain_bad_excess = kernel::make(KernelFeature::Plain, 1, 0, 0, r);
  plain_bad_excess.excess = not_a_point();
  const std::vector<Case> cases = {
      {"plain with fee", kernel::make(KernelFeature::Plain, 10, 0, 0, r), std::nullopt, true},
      {"coinbase with reward", kernel::make(KernelFeature::Coinbase, 0, 5000, 9, r), std::nullopt, true},
      {"plain with reward, validly signed", kernel::make(KernelFeature::Plain, 0, 1, 0, r),
       KernelShapeError::RewardOnPlain, true},
      {"coinbase with fee, validly signed", kernel::make(KernelFeature::Coinbase, 1, 50, 7, r),
       KernelShapeError::FeeOnCoinbase, true},
      {"coinbase fee before bad excess", coinbase_fee_bad_excess, KernelShapeError::FeeOnCoinbase, false},
      {"excess not a point", plain_bad_excess, KernelShapeError::MalformedExcess, false},
      {"identity excess", identity, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = c.kernel.check_shape();
    if (c.shape) {
      ASSERT_FALSE(shape.has_value());
      EXPECT_EQ(shape.error(), *c.shape);
    } else {
      EXPECT_TRUE(shape.has_value());
    }
    EXPECT_EQ(c.kernel.verify_signature(), c.signature);
  }
}

TEST(ExpectedExcess, BlindingDifference) {
  const Scalar r_in = scalar_from("in"), r_out1 = scalar_from("out1"), r_out2 = scalar_from("out2");
  const std::vector<Commitment> none;
  // Empty lists: nothing to balance.
  auto empty = kernel::expected_excess(none, none, 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_identity());
  // A coinbase: one output of w with blind r, reward w.
  const std::vector<Commitment> minted = {Commitment::create(5000, r_out1)};
  EXPECT_EQ(kernel::expected_excess(none, minted, 0, 5000), mul_h(r_out1));
  // A spend: 100 in, 60 + 37 out, fee 3.
  const std::vector<Commitment> ins = {Commitment::create(100, r_in)};
  const std::vector<Commitment> outs = {Commitment::create(60, r_out1), Commitment::create(37, r_out2)};
  EXPECT_EQ(kernel::expected_excess(ins, outs, 3, 0), mul_h(r_out1 + r_out2 - r_in));
  // Off by one dark: a B component remains.
  EXPECT_NE(kernel::expected_excess(ins, outs, 2, 0), mul_h(r_out1 + r_out2 - r_in));
  // Extreme amounts are taken as scalars below 2^64, without reduction.
  const uint64_t max = ~uint64_t{0};
  EXPECT_EQ(kernel::expected_excess(none, none, max, max), Point::identity());
  EXPECT_EQ(kernel::expected_excess(none, none, max, 0), mul_base(Scalar::from_u64(max)));
}

TEST(ExpectedExcess, UndecodableCommitmentInEitherList) {
  const std::vector<Commitment> good = {Commitment::create(1, Scalar::one())};
  const std::vector<Commitment> bad = {Commitment::create(1, Scalar::one()), not_a_point()};
  EXPECT_FALSE(kernel::expected_excess(bad, good, 0, 0).has_value());
  EXPECT_FALSE(kernel::expected_excess(good, bad, 0, 0).has_value());
}

}  // namespace
}  // namespace quintaros::crypto
