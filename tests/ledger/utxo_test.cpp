#include "ledger/utxo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::ledger::utxo {
namespace {

using crypto::Point;
using crypto::Scalar;

types::Bytes32 point_bytes(uint64_t k) { return crypto::mul_base(Scalar::from_u64(k)).encode(); }

types::Bytes32 bad_point() {
  types::Bytes32 b;
  b.fill(0xff);
  return b;
}

UtxoEntry entry(uint64_t k, bool coinbase = false) { return UtxoEntry{point_bytes(1000 + k), k, coinbase}; }

// Leaves and inner nodes written out from the hash formats, not through the set.
Hash256 ref_leaf(const types::Bytes32& c, const UtxoEntry& e, bool v3) {
  const auto h = types::le64(e.height);
  const uint8_t cb = e.is_coinbase;
  if (v3) return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v3", {c, e.output_pk, h, std::span(&cb, 1)}));
  return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v2", {c, e.output_pk, h}));
}
Hash256 ref_node(const Hash256& l, const Hash256& r) {
  return Hash256(crypto::hash_multi("quintaros:merkle:v2", {l.bytes, r.bytes}));
}
// Recursive definition: the root of the left power-of-two subtree and of the rest.
Hash256 ref_root(std::span<const Hash256> leaves) {
  if (leaves.empty()) return Hash256();
  std::vector<Hash256> level(leaves.begin(), leaves.end());
  while (level.size() > 1) {
    std::vector<Hash256> next;
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(ref_node(level[i], level[std::min(i + 1, level.size() - 1)]));
    level = next;
  }
  return level[0];
}

struct Filled {
  UtxoSet set;
  std::vector<Hash256> leaves_v2, leaves_v3;  // in commitment order
};

// n entries with commitments k·B; every fifth one a coinbase.
Filled filled(size_t n) {
  Filled f;
  std::map<types::Bytes32, UtxoEntry> sorted;
  for (size_t k = 1; k <= n; ++k) sorted[point_bytes(k)] = entry(k, k % 5 == 0);
  for (const auto& [c, e] : sorted) {
    EXPECT_TRUE(f.set.insert(c, e));
    f.leaves_v2.push_back(ref_leaf(c, e, false));
    f.leaves_v3.push_back(ref_leaf(c, e, true));
  }
  return f;
}

TEST(MerkleRoot, SmallSetsFollowTheFold) {
  EXPECT_EQ(UtxoSet().root_with(false), Hash256());
  EXPECT_EQ(UtxoSet().root_with(true), Hash256());
  EXPECT_EQ(merkle_fold({}), Hash256());

  auto one = filled(1);
  EXPECT_EQ(one.set.root_with(false), one.leaves_v2[0]);

  auto two = filled(2);
  EXPECT_EQ(two.set.root_with(false), ref_node(two.leaves_v2[0], two.leaves_v2[1]));

  auto three = filled(3);
  const auto& l = three.leaves_v2;
  EXPECT_EQ(three.set.root_with(false), ref_node(ref_node(l[0], l[1]), ref_node(l[2], l[2])));
  const auto& m = three.leaves_v3;
  EXPECT_EQ(three.set.root_with(true), ref_node(ref_node(m[0], m[1]), ref_node(m[2], m[2])));
  EXPECT_NE(three.set.root_with(true), three.set.root_with(false));
}

// Four full chunks, and four plus a chunk of one leaf (paired with itself twelve times).
TEST(MerkleRoot, ThreadedEqualsSequential) {
  for (size_t n : {size_t{16384}, size_t{16385}}) {
    SCOPED_TRACE(n);
    auto f = filled(n);
    const Hash256 expected = ref_root(f.leaves_v2);
    // Each on a copy whose leaves were rebuilt, so that each folds every leaf again
    // rather than answer the root kept from the call before.
    for (unsigned workers : {1u, 3u, 16u}) {
      UtxoSet fresh = f.set;
      fresh.set_leaf_v2(true);
      fresh.set_leaf_v2(false);
      EXPECT_EQ(fresh.root_with(false, workers), expected) << workers << " workers";
    }
    // Uncached leaves on the workers too.
    EXPECT_EQ(f.set.root_with(true, 4), ref_root(f.leaves_v3));
    EXPECT_EQ(f.set.root_with(true, 1), ref_root(f.leaves_v3));
  }
}

// The worker figure is that of the proof-of-work search: online processors minus one, at
// least 1 (not the thread library's count, which on some systems is every configured
// processor or only those of the affinity mask).
TEST(MerkleRoot, WorkersAreTheOnlineProcessorsButOne) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const unsigned expected = online <= 1 ? 1u : static_cast<unsigned>(online - 1);
  EXPECT_EQ(default_root_workers(), expected);
}

TEST(MerkleRoot, OtherLeafVersionLeavesTheCacheAlone) {
  auto f = filled(7);
  const UtxoSet before = f.set;
  const Hash256 v3_root = f.set.root_with(true);
  EXPECT_EQ(f.set, before);
  EXPECT_FALSE(f.set.leaf_v3());

  f.set.set_leaf_v2(true);
  EXPECT_TRUE(f.set.leaf_v3());
  EXPECT_EQ(f.set.root_with(true), v3_root);
  EXPECT_EQ(f.set.root_with(false), before.root_with(false));
  f.set.set_leaf_v2(false);
  EXPECT_EQ(f.set, before);
}

TEST(UtxoSet, InsertAndRemoveKeepTheSummaries) {
  UtxoSet set;
  EXPECT_EQ(set.commitment_sum(), Point::identity());

  const types::Bytes32 a = point_bytes(3), b = point_bytes(4);
  EXPECT_TRUE(set.insert(a, entry(1)));
  EXPECT_TRUE(set.insert(b, entry(2)));
  const UtxoSet two = set;
  // A repeated commitment changes nothing: the first entry and its leaf stay.
  EXPECT_FALSE(set.insert(a, entry(9, true)));
  EXPECT_EQ(set, two);
  EXPECT_EQ(*set.get(a), entry(1));
  EXPECT_EQ(set.commitment_sum(), crypto::mul_base(Scalar::from_u64(7)));

  EXPECT_EQ(set.remove(point_bytes(5)), std::nullopt);
  EXPECT_EQ(set, two);

  EXPECT_EQ(set.remove(a), entry(1));
  EXPECT_FALSE(set.contains(a));
  EXPECT_EQ(set.get(a), nullptr);
  EXPECT_EQ(set.commitment_sum(), crypto::mul_base(Scalar::from_u64(4)));
  EXPECT_EQ(set.root_with(false), ref_leaf(b, entry(2), false));
}

TEST(UtxoSet, MalformedCommitmentHidesTheSum) {
  UtxoSet set;
  ASSERT_TRUE(set.insert(point_bytes(2), entry(1)));
  ASSERT_TRUE(set.insert(bad_point(), entry(2)));
  EXPECT_EQ(set.commitment_sum(), std::nullopt);
  EXPECT_EQ(set.sum_after({}, {}), std::nullopt);
  EXPECT_EQ(set.remove(bad_point()), entry(2));
  EXPECT_EQ(set.commitment_sum(), crypto::mul_base(Scalar::from_u64(2)));
}

TEST(UtxoSet, SumAfterPredictsWithoutChanging) {
  auto f = filled(4);  // commitments 1·B .. 4·B, sum 10·B
  const UtxoSet before = f.set;
  EXPECT_EQ(f.set.sum_after({}, {}), f.set.commitment_sum());

  const std::vector<types::Bytes32> created = {point_bytes(20), point_bytes(30)};
  // Spent commitments need not be present: 100·B is subtracted all the same.
  const std::set<types::Bytes32> spent = {point_bytes(1), point_bytes(100)};
  auto after = f.set.sum_after(spent, created);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, crypto::mul_base(Scalar::from_u64(59)) - crypto::mul_base(Scalar::from_u64(100)));
  EXPECT_EQ(f.set, before);

  EXPECT_EQ(f.set.sum_after({bad_point()}, {}), std::nullopt);
  const std::vector<types::Bytes32> bad = {bad_point()};
  EXPECT_EQ(f.set.sum_after({}, bad), std::nullopt);
}

}  // namespace
}  // namespace quintaros::ledger::utxo
