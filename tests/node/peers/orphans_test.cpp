/*
 * Checks that blocks are cached under their parent's hash, that the cache stays bounded, and that
 * a branch is picked from it by fork height. Blocks enter a map through cache_orphan;
 * highest_branch and parent_known then read that map beside an index of recent hashes and their
 * heights.
 */
#include "node/peers/orphans.h"

#include <gtest/gtest.h>

namespace quintaros::node {
namespace {

using consensus::Block;

Block with_prev(uint8_t parent_byte, uint64_t timestamp) {
  Block b;
  b.header.prev_hash.bytes.fill(parent_byte);
  b.header.timestamp_unix = timestamp;
  return b;
}

TEST(OrphanCache, KeyedByParentBoundedAndWalkedFromTheHighestFork) {
  OrphanBlocks cache;
  cache_orphan(cache, with_prev(1, 10));
  cache_orphan(cache, with_prev(1, 20));  // a sibling replaces the first
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->second.header.timestamp_unix, 20u);

  // The index is split over two bytes to keep parents distinct: 300 would give 44 and 1. With one
  // byte, keys would repeat after 256 and siblings would replace each other.
  OrphanBlocks full;
  for (size_t i = 0; i < kMaxOrphans; ++i) {
    Block b;
    b.header.prev_hash.bytes[0] = static_cast<uint8_t>(i);
    b.header.prev_hash.bytes[1] = static_cast<uint8_t>(i >> 8);
    cache_orphan(full, std::move(b));
  }
  ASSERT_EQ(full.size(), kMaxOrphans);
  // A new parent arriving at the limit clears the whole cache, not just one entry, so the newcomer
  // is left alone.
  cache_orphan(full, with_prev(0xee, 1));
  EXPECT_EQ(full.size(), 1u);

  // Two forks: off height 5 (one block) and off height 8 (two blocks); the higher wins
  // and the walk follows the cached child of its first block.
  types::Hash256 at5, at8;
  at5.bytes.fill(5);
  at8.bytes.fill(8);
  const RecentIndex recent{{at5, 5}, {at8, 8}};
  OrphanBlocks forks;
  Block low;
  low.header.prev_hash = at5;
  Block first;
  first.header.prev_hash = at8;
  first.header.height = 9;
  Block second;
  // The link is first's hash, so first must be complete by now; a later header change would cut
  // second off from it.
  second.header.prev_hash = first.hash();
  second.header.height = 10;
  cache_orphan(forks, low);
  cache_orphan(forks, first);
  cache_orphan(forks, second);
  auto branch = highest_branch(recent, forks);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->fork_height, 8u);
  ASSERT_EQ(branch->blocks.size(), 2u);
  EXPECT_EQ(branch->blocks[0], first);
  EXPECT_EQ(branch->blocks[1], second);
  EXPECT_TRUE(parent_known(recent, forks, second));
  EXPECT_FALSE(parent_known(recent, forks, with_prev(3, 0)));
  // With no recent blocks there is no fork point, so cached blocks alone give no branch.
  EXPECT_FALSE(highest_branch({}, forks).has_value());
}

}  // namespace
}  // namespace quintaros::node
