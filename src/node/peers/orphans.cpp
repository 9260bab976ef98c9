/*
 * Caches blocks apart from the chain and finds where they join it. Entries are keyed by parent
 * hash, so highest_branch can walk from a recent chain block to child after child, while
 * parent_known has to hash each cached block to find one by its own hash.
 */
#include "node/peers/orphans.h"

namespace quintaros::node {

RecentIndex recent_index(const consensus::Chain& chain) {
  RecentIndex index;
  const auto& blocks = chain.blocks();
  const size_t first = blocks.size() > kRecentBlocks ? blocks.size() - kRecentBlocks : 0;
  for (size_t i = first; i < blocks.size(); ++i) index.emplace(blocks[i].hash(), blocks[i].header.height);
  return index;
}

bool parent_known(const RecentIndex& recent, const OrphanBlocks& orphans, const consensus::Block& block) {
  const types::Hash256& parent = block.header.prev_hash;
  if (recent.contains(parent)) return true;
  for (const auto& [key, cached] : orphans)
    if (cached.hash() == parent) return true;
  return false;
}

void cache_orphan(OrphanBlocks& orphans, consensus::Block block) {
  // A full cache is emptied whole, not trimmed.
  if (orphans.size() >= kMaxOrphans) orphans.clear();
  const types::Hash256 parent = block.header.prev_hash;
  // One block is kept for each parent; a second child replaces the first.
  orphans.insert_or_assign(parent, std::move(block));
}

std::optional<ForkBranch> highest_branch(const RecentIndex& recent, const OrphanBlocks& orphans) {
  std::optional<std::pair<types::Hash256, uint64_t>> fork;
  for (const auto& [parent, block] : orphans) {
    auto at = recent.find(parent);
    if (at == recent.end()) continue;
    if (!fork || at->second > fork->second) fork.emplace(parent, at->second);
  }
  if (!fork) return std::nullopt;
  ForkBranch branch{fork->second, {}};
  types::Hash256 current = fork->first;
  // From a fork at height 10 with orphans at 11, 12 and 14, this takes 11 and 12 and stops at the
  // gap.
  while (branch.blocks.size() < kMaxBranchBlocks) {
    auto child = orphans.find(current);
    if (child == orphans.end()) break;
    branch.blocks.push_back(child->second);
    current = child->second.hash();
  }
  return branch;
}

}  // namespace quintaros::node
