// The cache of side blocks, keyed by their parent's hash, and the walk that finds the
// branch hanging highest off the node's recent stored blocks. Plain functions over the
// node state's `orphan_blocks`; the caller holds the node-state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/chain.h"
#include "types/hash256.h"

namespace quintaros::node {

// Side blocks by prev_hash: one child per parent.
using OrphanBlocks = std::map<types::Hash256, consensus::Block>;
// Hash -> height of the last stored blocks.
using RecentIndex = std::map<types::Hash256, uint64_t>;

// Stored blocks a branch may fork from, counted back from the newest.
inline constexpr size_t kRecentBlocks = 501;
// A cache that holds this many blocks is emptied before the next insert.
inline constexpr size_t kMaxOrphans = 600;
// The walk stops at this many blocks.
inline constexpr size_t kMaxBranchBlocks = 601;

// The last kRecentBlocks stored blocks of `chain` (all when fewer are stored).
RecentIndex recent_index(const consensus::Chain& chain);

// Whether `block` hangs off a recent stored block or off a cached block.
bool parent_known(const RecentIndex& recent, const OrphanBlocks& orphans, const consensus::Block& block);

// Stores `block` under its parent, replacing a cached sibling; a full cache is emptied
// first.
void cache_orphan(OrphanBlocks& orphans, consensus::Block block);

// A run of cached blocks and the stored block it continues.
struct ForkBranch {
  uint64_t fork_height = 0;
  std::vector<consensus::Block> blocks;  // heights fork_height + 1 ...
};

// The cached run starting from the highest recent block that has a cached child,
// followed child by child (at most kMaxBranchBlocks, copied); none when no cached block
// hangs off a recent block.
std::optional<ForkBranch> highest_branch(const RecentIndex& recent, const OrphanBlocks& orphans);

}  // namespace quintaros::node
