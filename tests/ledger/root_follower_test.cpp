// Roots folded behind the applier: each block's root against merkle_fold over leaves
// written out from the hash formats, the first wrong one named, and the fold it hands
// back equal to a fold made afresh.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "leaf_reference.h"
#include "ledger/root_follower.h"

namespace quintaros::ledger::utxo {
namespace {

Hash256 fresh_root(const UtxoSet& set) { return test_support::expected_root(set, set.leaf_v3()); }

types::Bytes32 random_bytes(std::mt19937_64& rng) {
  types::Bytes32 k;
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  return k;
}

// Spends `spent` random entries and creates `created` new ones, as a block changes the
// set: the spent first, then the created. Returns the block's record.
StateUndo apply_block(UtxoSet& set, std::mt19937_64& rng, uint64_t height, size_t spent, size_t created) {
  StateUndo undo;
  for (size_t i = 0; i < spent && !set.empty(); ++i) {
    auto it = set.entries().begin();
    std::advance(it, static_cast<ptrdiff_t>(rng() % set.size()));
    const types::Bytes32 key = it->first;
    undo.spent.emplace_back(key, it->second.entry);
    set.remove(key);
  }
  for (size_t i = 0; i < created; ++i) {
    types::Bytes32 key;
    do {
      key = random_bytes(rng);
    } while (set.contains(key));
    EXPECT_TRUE(set.insert(key, UtxoEntry{random_bytes(rng), height, i == 0}));
    undo.created.push_back(key);
  }
  return undo;
}

struct Case {
  std::string name;
  size_t start;     // entries before the run
  size_t blocks;
  size_t spent, created;
  std::optional<size_t> flip_at;  // the block before which the leaf version changes
  std::optional<size_t> bad_at;   // the block given a wrong root
  unsigned workers;
};

TEST(RootFollower, NamesTheFirstWrongRootAndHandsBackTheFold) {
  const std::vector<Case> cases = {
      {"all hold, from empty", 0, 40, 1, 3, std::nullopt, std::nullopt, 1},
      {"all hold, past four chunks on workers", 20'000, 12, 10, 21, std::nullopt, std::nullopt, 4},
      {"leaf version changes mid-run", 300, 30, 2, 3, 11, std::nullopt, 2},
      {"first block wrong", 500, 10, 1, 3, std::nullopt, 0, 1},
      {"a middle block wrong, later ones too", 5'000, 25, 5, 6, std::nullopt, 9, 4},
      {"wrong just after the version changes", 300, 20, 2, 3, 7, 7, 2},
      {"spends more than it creates", 3'000, 30, 40, 5, std::nullopt, std::nullopt, 4},
      {"the second copy goes as the set grows", RootFollower::kOneCopyFrom - 25, 8, 1, 11, std::nullopt,
       std::nullopt, 2},
      {"wrong on the second copy just before it goes", RootFollower::kOneCopyFrom - 25, 8, 1, 11, std::nullopt, 1,
       2},
      {"wrong after the second copy went", RootFollower::kOneCopyFrom - 25, 8, 1, 11, std::nullopt, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.start * 31 + c.blocks);
    UtxoSet set;
    for (size_t i = 0; i < c.start; ++i) ASSERT_TRUE(set.insert(random_bytes(rng), UtxoEntry{random_bytes(rng), 1, false}));
    (void)set.root_with(set.leaf_v3());  // a kept fold to start from, as a chain has

    RootFollower roots(set, c.workers, 4);
    for (size_t b = 0; b < c.blocks; ++b) {
      if (c.flip_at == b) set.set_leaf_v2(!set.leaf_v3());
      const StateUndo undo = apply_block(set, rng, 2 + b, c.spent, c.created);
      Hash256 expected = fresh_root(set);
      // Past the bad block, every root is wrong too: the first is the one named.
      if (c.bad_at && b >= *c.bad_at) expected.bytes[b % 32] ^= 1;
      roots.push(set, undo, expected.bytes);
    }
    EXPECT_EQ(roots.settle(), c.bad_at);
    if (c.bad_at) continue;
    // The handed-back fold is the set's kept root from then on.
    const Hash256 want = fresh_root(set);
    ASSERT_TRUE(set.adopt_fold(roots.take_fold()));
    EXPECT_EQ(set.root_with(set.leaf_v3()), want);
    // And it refolds from there: one more block, folded by the set itself.
    (void)apply_block(set, rng, 100, c.spent, c.created);
    EXPECT_EQ(set.root_with(set.leaf_v3(), c.workers), fresh_root(set));
  }
}

// The applier runs ahead only as far as allowed, and nothing is lost on the way.
TEST(RootFollower, ManySmallBlocksThroughANarrowQueue) {
  std::mt19937_64 rng(7);
  UtxoSet set;
  RootFollower roots(set, 1, 1);
  for (size_t b = 0; b < 300; ++b) {
    const StateUndo undo = apply_block(set, rng, b, b % 3, 2);
    roots.push(set, undo, fresh_root(set).bytes);
    if (b % 97 == 0) {
      ASSERT_EQ(roots.settle(), std::nullopt) << b;
    }
  }
  EXPECT_EQ(roots.settle(), std::nullopt);
}

}  // namespace
}  // namespace quintaros::ledger::utxo
