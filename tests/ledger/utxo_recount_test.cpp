// A set changed without its commitment sum and counted once afterwards equals the set
// that kept its sum through every change, on any number of workers, malformed
// commitments included.
#include <gtest/gtest.h>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "ledger/utxo.h"

namespace quintaros::ledger::utxo {
namespace {

types::Bytes32 point_bytes(uint64_t k) { return crypto::mul_base(crypto::Scalar::from_u64(k)).encode(); }

types::Bytes32 bad_point(uint8_t tag) {
  types::Bytes32 b;
  b.fill(0xff);
  b[0] = tag;
  return b;
}

struct Case {
  const char* name;
  size_t entries;
  size_t malformed;  // inserted beside the good ones; the first is removed again
};

class UtxoRecountTest : public ::testing::TestWithParam<Case> {};

TEST_P(UtxoRecountTest, EqualsTheSetThatKeptItsSum) {
  const Case& c = GetParam();
  std::vector<types::Bytes32> keys;
  for (size_t i = 0; i < c.entries; ++i) keys.push_back(point_bytes(i + 1));
  for (size_t i = 0; i < c.malformed; ++i) keys.push_back(bad_point(static_cast<uint8_t>(i)));
  UtxoSet kept, counted;
  for (size_t i = 0; i < keys.size(); ++i) {
    const UtxoEntry e{point_bytes(10'000 + i), i, i % 5 == 0};
    ASSERT_TRUE(kept.insert(keys[i], e));
    ASSERT_TRUE(counted.insert_unsummed(keys[i], e));
    EXPECT_FALSE(counted.insert_unsummed(keys[i], e)) << "a present commitment is refused";
  }
  for (size_t i = 0; i < c.entries; i += 3) {
    ASSERT_TRUE(kept.remove(keys[i]));
    ASSERT_TRUE(counted.remove_unsummed(keys[i]));
  }
  if (c.malformed > 0) {
    ASSERT_TRUE(kept.remove(keys[c.entries]));
    ASSERT_TRUE(counted.remove_unsummed(keys[c.entries]));
  }
  EXPECT_FALSE(counted.remove_unsummed(point_bytes(999'999)));

  for (unsigned workers : {1u, 2u, 7u, 32u}) {
    SCOPED_TRACE(workers);
    UtxoSet set = counted;
    set.recount_sum(workers);
    EXPECT_TRUE(set == kept);
    const auto want = kept.commitment_sum();
    const auto got = set.commitment_sum();
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_TRUE(*got == *want);
    }
    EXPECT_EQ(set.root_with(true), kept.root_with(true));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, UtxoRecountTest,
                         ::testing::Values(Case{"Empty", 0, 0}, Case{"One", 1, 0}, Case{"SeveralParts", 5'000, 0},
                                           Case{"OneMalformedLeft", 3'000, 2}, Case{"MalformedRemoved", 40, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Changes kept aside over a set that already holds entries (a trusted start above a
// pruned chain's horizon): they answer get, contains and size at once and settle into
// the set that made every change with its sum, also when an entry of the settled part
// is removed and its commitment created again, and when the leaf version changes on
// the way; recounted, or with the change of the sum counted by the caller.
struct OverCase {
  const char* name;
  bool flip_version;  // the leaf version changes while the changes are kept aside
};

class UtxoKeptAsideTest : public ::testing::TestWithParam<OverCase> {};

TEST_P(UtxoKeptAsideTest, SettlesIntoTheSetThatKeptItsSum) {
  UtxoSet kept, aside;
  auto entry = [](uint64_t i, uint64_t height) { return UtxoEntry{point_bytes(50'000 + i), height, i % 4 == 0}; };
  for (uint64_t i = 0; i < 2'000; ++i) {
    ASSERT_TRUE(kept.insert(point_bytes(i + 1), entry(i, 1)));
    ASSERT_TRUE(aside.insert(point_bytes(i + 1), entry(i, 1)));
  }
  kept.insert(bad_point(1), entry(0, 1));
  aside.insert(bad_point(1), entry(0, 1));
  // Folded once, so the settled part has leaves and a fold of its own to lose.
  ASSERT_EQ(aside.root_with(false), kept.root_with(false));

  // What the changes kept aside do to the sum, as a trusted start's readers count it.
  UtxoSet::SumChange change;
  auto count = [&](const types::Bytes32& k, int sign) {
    const auto p = crypto::Point::decode(std::span<const uint8_t, 32>(k));
    if (!p) change.malformed += sign;
    else if (sign > 0) change.sum += *p;
    else change.sum -= *p;
  };
  auto insert = [&](const types::Bytes32& k, const UtxoEntry& e) {
    const bool done = aside.insert_unsummed(k, e);
    if (done) count(k, 1);
    return done;
  };
  auto remove = [&](const types::Bytes32& k) {
    auto done = aside.remove_unsummed(k);
    if (done) count(k, -1);
    return done;
  };

  const bool v3 = GetParam().flip_version;
  kept.set_leaf_v2(v3);
  // Removed from the settled part; every other one created again for another height.
  for (uint64_t i = 0; i < 2'000; i += 3) {
    const auto k = point_bytes(i + 1);
    ASSERT_EQ(kept.remove(k), remove(k));
    EXPECT_FALSE(aside.contains(k));
    EXPECT_FALSE(remove(k)) << "gone already";
    if (i % 2 == 0) {
      ASSERT_TRUE(kept.insert(k, entry(i, 7)));
      ASSERT_TRUE(insert(k, entry(i, 7)));
      ASSERT_NE(aside.get(k), nullptr);
      EXPECT_EQ(*aside.get(k), entry(i, 7));
    }
  }
  ASSERT_TRUE(kept.remove(bad_point(1)));
  ASSERT_TRUE(remove(bad_point(1)));
  aside.set_leaf_v2(v3);
  // Created and spent while kept aside, and created to stay.
  for (uint64_t i = 0; i < 500; ++i) {
    const auto k = point_bytes(10'000 + i);
    ASSERT_TRUE(kept.insert(k, entry(i, 9)));
    ASSERT_TRUE(insert(k, entry(i, 9)));
    EXPECT_FALSE(insert(k, entry(i, 9))) << "present";
    EXPECT_FALSE(insert(point_bytes(2), entry(i, 9))) << "present in the settled part";
    if (i % 2 == 0) {
      ASSERT_EQ(kept.remove(k), remove(k));
    }
  }
  EXPECT_EQ(aside.size(), kept.size());
  EXPECT_EQ(aside.get(point_bytes(2))->height, 1u);

  UtxoSet settled = aside;
  settled.recount_sum(3);
  EXPECT_TRUE(settled == kept);
  ASSERT_TRUE(settled.commitment_sum() && kept.commitment_sum());
  EXPECT_TRUE(*settled.commitment_sum() == *kept.commitment_sum());
  EXPECT_EQ(settled.root_with(v3), kept.root_with(v3));
  EXPECT_EQ(settled.root_with(!v3), kept.root_with(!v3));

  UtxoSet given = aside;
  given.settle(3, change);
  EXPECT_TRUE(given == kept);
  ASSERT_TRUE(given.commitment_sum());
  EXPECT_TRUE(*given.commitment_sum() == *kept.commitment_sum());
  EXPECT_EQ(given.root_with(v3), kept.root_with(v3));
}

INSTANTIATE_TEST_SUITE_P(Versions, UtxoKeptAsideTest,
                         ::testing::Values(OverCase{"SameLeafVersion", false}, OverCase{"LeafVersionChanges", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quintaros::ledger::utxo
