// Reorganisation onto a heavier branch: prepare a rewound copy under the lock, apply the
// branch to it without the lock, splice it in under the lock if nothing moved meanwhile.
#include "consensus/chain.h"
#include "consensus/difficulty.h"
#include "types/fatal.h"

namespace quintaros::consensus {

std::expected<SuffixTrial, ConsensusError> Chain::prepare_suffix_trial(std::optional<uint64_t> fork_height) const {
  const auto tip = tip_height();
  if (!tip || (fork_height && *fork_height > *tip)) {
    return std::unexpected(ConsensusError::fork_above_tip(fork_height.value_or(0), tip.value_or(0)));
  }
  // Replacing block 0 takes every block back: one more than a fork at height 0.
  const uint64_t depth = fork_height ? *tip - *fork_height : *tip + 1;
  const uint64_t undoable = std::min<uint64_t>(kMaxReorgDepth, undo_.size());
  if (depth > undoable) return std::unexpected(ConsensusError::fork_too_deep(depth, undoable));
  if (base_height_ > 0 && (!fork_height || *fork_height + 1 < base_height_)) {
    return std::unexpected(ConsensusError::fork_below_horizon(fork_height.value_or(0), base_height_));
  }
  // The trial needs no stored bodies: only headers, undo records, work and the ledger.
  Chain trial(network_, genesis_hash_, pins_);
  trial.headers_ = headers_;
  trial.undo_ = undo_;
  trial.total_work_ = total_work_;
  trial.ledger_ = ledger_;
  trial.assume_valid_ = assume_valid_;
  trial.base_height_ = fork_height ? *fork_height + 1 : 0;
  trial.horizon_work_ = horizon_work_;
  for (uint64_t i = 0; i < depth; ++i) trial.rewind_tip();
  return SuffixTrial{std::move(trial), fork_height, depth, tip_hash(), total_work_};
}

SuffixOutcome Chain::finish_suffix(SuffixTrial trial, std::vector<Block> blocks, uint64_t now) {
  // A branch that cannot win is refused on its headers' claims, before any block costs
  // a full check.
  u128 added = 0;
  for (const Block& b : blocks) added += block_work(b.header.difficulty);
  if (trial.trial.total_work_ + added <= trial.from_work) return NotHeavier{};
  if (auto r = extend_suffix(trial, std::move(blocks), now); !r) return r.error();
  return conclude_suffix(std::move(trial));
}

std::expected<void, ConsensusError> Chain::extend_suffix(SuffixTrial& trial, std::vector<Block> blocks,
                                                         uint64_t now) {
  for (Block& b : blocks) {
    if (auto r = trial.trial.apply_block_inner(std::move(b), now, std::nullopt); !r) return std::unexpected(r.error());
  }
  return {};
}

SuffixOutcome Chain::conclude_suffix(SuffixTrial trial) {
  // The trial's work counts only blocks that passed every check.
  if (trial.trial.total_work_ <= trial.from_work) return NotHeavier{};
  u128 added = 0;
  for (const Block& b : trial.trial.blocks_) added += block_work(b.header.difficulty);
  const u128 fork_work = trial.trial.total_work_ - added;
  // The blocks as applied (stripped below the binding fork) are the ones to store.
  std::vector<Block> applied(std::make_move_iterator(trial.trial.blocks_.begin()),
                             std::make_move_iterator(trial.trial.blocks_.end()));
  trial.trial.blocks_.clear();
  return SuffixReorg{std::move(trial.trial), std::move(applied), trial.fork_height, trial.depth,
                     trial.from_work - fork_work, trial.from_tip, trial.from_work};
}

bool Chain::splice_suffix(SuffixReorg reorg) {
  if (tip_hash() != reorg.from_tip || total_work_ != reorg.from_work) return false;
  // The window holds every block a reorganisation may take back, and the fork point.
  if (archived_ > 0 && (!reorg.fork_height || *reorg.fork_height < window_base())) {
    types::fatal("a reorganisation reaches below the bodies held in memory");
  }
  while (!blocks_.empty() && (!reorg.fork_height || blocks_.back().header.height > *reorg.fork_height)) {
    blocks_.pop_back();
  }
  for (Block& b : reorg.new_blocks) blocks_.push_back(std::move(b));
  headers_ = std::move(reorg.trial.headers_);
  undo_ = std::move(reorg.trial.undo_);
  total_work_ = reorg.trial.total_work_;
  ledger_ = std::move(reorg.trial.ledger_);
  evict_archived();
  return true;
}

}  // namespace quintaros::consensus
