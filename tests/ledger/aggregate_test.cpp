/*
 * Checks a block body's hash, canonical order and kernel excess sum against values the tests work
 * out for themselves. The hash is compared with a reference root assembled field by field in one
 * of two layouts, plain or bound. The larger tests share one lazily built pair of valid bodies and
 * alter only copies of them, so no test sees another's changes.
 */
#include "ledger/aggregate.h"

#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "crypto/hash.h"
#include "crypto/ristretto.h"

namespace quintaros::ledger::aggregate {
namespace {

using testing::ChainFixture;
using testing::Coin;
using testing::test_scalar;

// Joins the spans with no lengths or separators, so the order of the arguments is the byte layout
// being tested.
types::Bytes cat(std::initializer_list<types::ByteSpan> xs) {
  types::Bytes b;
  for (auto x : xs) b.insert(b.end(), x.begin(), x.end());
  return b;
}

// The body root written out from its layout.
Hash256 ref_root(const BlockBody& b, bool bound) {
  const types::Bytes32 z32{};
  const types::Bytes64 z64{};
  std::vector<types::Bytes> parts;
  for (const auto& in : b.inputs) {
    types::Bytes p = cat({in.commit.bytes, in.sig.r, in.sig.s});
    // In the bound layout an input without a key or key signature still adds 32 + 64 zero bytes,
    // so absent fields keep their place.
    if (bound) {
      types::Bytes ks = in.key_sig ? cat({in.key_sig->r, in.key_sig->s}) : types::Bytes(z64.begin(), z64.end());
      p = cat({p, in.input_key.value_or(z32), ks});
    }
    parts.push_back(p);
  }
  for (const auto& o : b.outputs) parts.push_back(cat({o.commitment_bytes(), o.sender_sig.r, o.sender_sig.s}));
  for (const auto& k : b.kernels) {
    types::Bytes p = cat({k.message(), k.excess_sig.r, k.excess_sig.s});
    if (bound) {
      types::Bytes ss = k.stealth_sig ? cat({k.stealth_sig->r, k.stealth_sig->s}) : types::Bytes(z64.begin(), z64.end());
      p = cat({p, k.stealth_excess.value_or(z32), ss});
    }
    parts.push_back(p);
  }
  // The two offsets come after all kernels, the stealth offset first, each as a part of its own.
  if (bound) {
    parts.push_back(cat({b.stealth_offset.value_or(z32)}));
    parts.push_back(cat({b.kernel_offset.value_or(z32)}));
  }
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  // Each layout hashes under its own tag, so the flag changes the root even where the lists are
  // the same.
  return Hash256(crypto::hash_multi(bound ? "quintaros:txbody:bound:v1" : "quintaros:txbody:v2", spans));
}

// Both bodies spend the same two coins: 1000 + 2000 = 2990 out + 10 fee. Each is merged with a
// coinbase, which gives the two inputs and two kernels that the tests index.
struct Bodies {
  ChainFixture f;
  BlockBody plain, bound;
  Bodies() {
    std::vector<Coin> coins;
    f.coinbase_tx(1, 1000, false, &coins);
    f.coinbase_tx(2, 2000, false, &coins);
    plain = testing::merge({f.coinbase_tx(3, 500, false), f.spend_tx(coins, {2990}, {.bind = false, .fee = 10})});
    bound = testing::merge({f.coinbase_tx(3, 500, true), f.spend_tx(coins, {2990}, {.kernel_offset = true, .fee = 10})});
  }
};
const Bodies& bodies() {
  static const Bodies b;
  return b;
}

// With no binding field set, an empty body takes the plain tag over zero parts, and its excess sum
// is the identity's encoding rather than a refusal.
TEST(BodyRoot, EmptyBody) {
  BlockBody b;
  EXPECT_EQ(b.hash(), Hash256(crypto::hash_multi("quintaros:txbody:v2", std::span<const std::span<const uint8_t>>{})));
  EXPECT_TRUE(b.is_canonical());
  EXPECT_EQ(BlockBody::kernel_excess_sum(b.kernels), types::Bytes32{});
}

TEST(BodyRoot, BothLayouts) {
  const auto& b = bodies();
  EXPECT_EQ(b.plain.hash(), ref_root(b.plain, false));
  EXPECT_EQ(b.bound.hash(), ref_root(b.bound, true));
  // A stealth offset alone selects the bound form, zero-filled elsewhere.
  BlockBody only = b.plain;
  only.stealth_offset = test_scalar().to_bytes();
  EXPECT_EQ(only.hash(), ref_root(only, true));
  EXPECT_NE(only.hash(), b.plain.hash());
  // Stripping gives the plain form of the same lists.
  EXPECT_EQ(b.bound.without_binding_fields().hash(), ref_root(b.bound, false));
}

TEST(BodyRoot, CoversSignaturesAndStoredOrder) {
  const auto& b = bodies();
  for (const BlockBody* base : {&b.plain, &b.bound}) {
    BlockBody x = *base;
    // One flipped signature bit must change the root, so the root commits to signatures and not
    // just to what they sign.
    x.inputs[0].sig.s[3] ^= 1;
    EXPECT_NE(x.hash(), base->hash());
    x = *base;
    x.outputs[0].sender_sig.r[3] ^= 1;
    EXPECT_NE(x.hash(), base->hash());
    x = *base;
    std::swap(x.inputs[0], x.inputs[1]);
    EXPECT_NE(x.hash(), base->hash());  // hashed as stored, never re-sorted
    EXPECT_FALSE(x.is_canonical());
    x.canonicalise();
    EXPECT_EQ(x, *base);
  }
}

TEST(CanonicalOrder, KeysAndTies) {
  const auto& b = bodies();
  EXPECT_TRUE(b.plain.is_canonical());
  // Kernels sort by their key, not by the excess bytes.
  BlockBody x = b.bound;
  ASSERT_EQ(x.kernels.size(), 2u);
  // Equal keys count as ordered, hence <= and not <.
  const bool key_order = kernel_sort_key(x.kernels[0]) <= kernel_sort_key(x.kernels[1]);
  EXPECT_TRUE(key_order);
  // The key covers the excess and the signature's r but not its s, so changing s alone leaves a
  // kernel in its place.
  EXPECT_EQ(kernel_sort_key(x.kernels[0]),
            crypto::hash_multi("quintaros:kernel:v2", {x.kernels[0].excess.bytes, x.kernels[0].excess_sig.r}));
  std::sort(x.kernels.begin(), x.kernels.end(),
            [](const auto& l, const auto& r) { return l.excess.bytes < r.excess.bytes; });
  // Sorting by excess may or may not agree with the key order, so the expected answer is computed
  // from the keys, not fixed as false.
  EXPECT_EQ(x.is_canonical(), kernel_sort_key(x.kernels[0]) <= kernel_sort_key(x.kernels[1]));

  // Equal keys are canonical in either order, hash differently, and keep their order.
  BlockBody tie = b.plain;
  tie.inputs = {b.plain.inputs[0], b.plain.inputs[0]};
  // The copies differ in one bit of s, which plays no part in input order: they tie when sorting
  // but hash differently.
  tie.inputs[1].sig.s[0] ^= 1;
  BlockBody swapped = tie;
  std::swap(swapped.inputs[0], swapped.inputs[1]);
  EXPECT_TRUE(tie.is_canonical());
  EXPECT_TRUE(swapped.is_canonical());
  EXPECT_NE(tie.hash(), swapped.hash());
  BlockBody kept = swapped;
  // Canonicalising must be stable: an unstable sort could exchange the tied inputs and so change
  // the body's hash.
  kept.canonicalise();
  EXPECT_EQ(kept, swapped);
}

TEST(KernelExcessSum, SumsOrRefuses) {
  const auto& b = bodies();
  const auto& k = b.plain.kernels;
  auto p0 = crypto::Point::decode(std::span<const uint8_t, 32>(k[0].excess.bytes));
  auto p1 = crypto::Point::decode(std::span<const uint8_t, 32>(k[1].excess.bytes));
  EXPECT_EQ(BlockBody::kernel_excess_sum(k), (*p0 + *p1).encode());
  // A bad excess at either position must refuse the whole sum; skipping it would return the sum of
  // the other kernels.
  for (size_t bad = 0; bad < 2; ++bad) {
    auto ks = k;
    ks[bad].excess.bytes.fill(0xff);
    EXPECT_EQ(BlockBody::kernel_excess_sum(ks), std::nullopt);
  }
}

}  // namespace
}  // namespace quintaros::ledger::aggregate
