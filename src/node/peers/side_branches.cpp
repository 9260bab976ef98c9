/*
 * Decides whether blocks cached off the main chain should replace part of it. Under the node-state
 * lock, consider_branch caches the block, picks a branch from the cache, tests its depth and work,
 * and prepares a trial. It then releases the lock, claims a shared flag so that one trial runs at
 * a time, and verifies the branch. Finally it retakes the lock to splice the result in, which can
 * still be refused because the chain may have changed in between.
 */
#include "node/peers/side_branches.h"

#include <limits>

#include "consensus/difficulty.h"
#include "node/admission.h"
#include "node/log_targets.h"
#include "node/peers/orphans.h"
#include "types/fatal.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

using consensus::u128;

// Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand: the
// maximum plus 1 gives 0, which is below a, so the maximum is returned. Without this, a huge total
// would compare as a tiny one.
u128 saturating_add(u128 a, u128 b) {
  const u128 sum = a + b;
  return sum < a ? std::numeric_limits<u128>::max() : sum;
}

// The event is logged before the text is moved into the outcome, so both carry the same message.
BranchOutcome logged(types::LogLevel level, BranchResult result, std::string message) {
  types::log_event(level, kRuntimeTarget, message);
  return BranchOutcome{result, std::move(message)};
}

// Whether `block` is another block 0 while our own block 0 is still a recent block: its
// parent, the genesis hash, is then as good a fork point as any recent block.
bool starts_over(const consensus::Chain& chain, const RecentIndex& recent, const consensus::Block& block) {
  if (block.header.height != 0 || block.header.prev_hash != chain.genesis_hash()) return false;
  // A chain whose base lies above 0 has no stored block 0 to compete with, and front() below needs
  // a non-empty list.
  if (chain.base_height() != 0 || chain.blocks().empty()) return false;
  const consensus::Block& first = chain.blocks().front();
  return first.header.height == 0 && recent.contains(first.hash());
}

// The cached run that starts with another block 0, if any (walked as a branch whose
// fork point is the genesis hash).
std::optional<ForkBranch> genesis_branch(const consensus::Chain& chain, const RecentIndex& recent,
                                         const OrphanBlocks& orphans) {
  auto first = orphans.find(chain.genesis_hash());
  if (first == orphans.end() || !starts_over(chain, recent, first->second)) return std::nullopt;
  // The index holds the genesis hash alone, so the search can root a branch nowhere else. The
  // height 0 given here is not used for the rewind: consider_branch clears the fork height and
  // counts the depth itself.
  auto branch = highest_branch(RecentIndex{{chain.genesis_hash(), 0}}, orphans);
  if (!branch || branch->blocks.empty()) return std::nullopt;
  return branch;
}

// Clears the shared trial flag when the trial ends, whatever its outcome.
struct TrialClaim {
  // Only a reference: the caller's shared_ptr to the flag must outlive the claim. Create a claim
  // only after winning the flag, or its destructor would clear another thread's.
  std::atomic<bool>& flag;
  ~TrialClaim() { flag.store(false); }
};

}  // namespace

// The window is tested first, so a depth beyond both limits is TooDeep. Both limits are inclusive:
// with 20 undo records and a wider window, depth 20 may be tried and 21 is BeyondUndo.
std::optional<BranchResult> depth_refusal(uint64_t depth, size_t undo_records) {
  if (depth > kReorgWindow) return BranchResult::TooDeep;
  if (depth > undo_records) return BranchResult::BeyondUndo;
  return std::nullopt;
}

// Compares totals after the swap. With work 100 and 30 removed, 70 is kept: a branch adding 31
// reaches 101 and wins, while one adding 30 only ties at 100 and loses, so equal work never
// displaces the current chain.
bool branch_is_heavier(const consensus::Chain& chain, uint64_t depth, const std::vector<consensus::Block>& branch) {
  const u128 work = chain.total_work();
  const u128 removed = chain.undo_work_back(static_cast<size_t>(depth));
  u128 added = 0;
  for (const auto& b : branch) added = saturating_add(added, consensus::block_work(b.header.difficulty));
  // Clamped at 0, since an unsigned subtraction would otherwise wrap to an enormous kept work.
  const u128 kept = work > removed ? work - removed : 0;
  return saturating_add(kept, added) > work;
}

uint64_t chain_length(const consensus::Chain& chain) { return chain.block_count(); }

// Entries are judged against inner.chain as it stands, so this must run after the splice, not
// before it.
size_t drop_invalidated(NodeInner& inner) {
  const auto stale =
      inner.mempool.unacceptable_ids([&](const ledger::tx::Transaction& tx) { return mempool_entry_still_ok(inner.chain, tx); });
  if (stale.empty()) return 0;
  const size_t dropped = inner.mempool.drop_ids(stale);
  types::log_event(types::LogLevel::Info, kRuntimeTarget,
            fmt::format("reorg: dropped {} mempool tx(s) the new branch invalidates", dropped));
  return dropped;
}

BranchOutcome consider_branch(NodeState& node, NodeLock& lock, consensus::Block block,
                              std::string_view peer_addr) {
  if (!lock.owns_lock()) types::fatal("consider_branch entered without the node-state lock");
  NodeInner& inner = node.inner;

  const RecentIndex recent = recent_index(inner.chain);
  // Worked out before the block is moved into the cache. A rival block 0 names the genesis hash as
  // its parent and is let through without asking parent_known.
  const bool first_block = starts_over(inner.chain, recent, block);
  if (!first_block && !parent_known(recent, inner.orphan_blocks, block)) {
    lock.unlock();
    return BranchOutcome{BranchResult::UnknownParent, {}};
  }
  // From here on the block is moved away and the cache is the source. The branch chosen below is
  // the best one cached, which need not contain this block.
  cache_orphan(inner.orphan_blocks, std::move(block));

  const uint64_t tip = inner.tip_height_or_zero();
  auto branch = highest_branch(recent, inner.orphan_blocks);
  std::optional<uint64_t> fork_height;
  uint64_t depth = 0;
  if (branch && !branch->blocks.empty()) {
    fork_height = branch->fork_height;
    // The number of our blocks the branch would replace: with the tip at 120 and the fork at 117,
    // depth is 3 (118, 119 and 120). A fork at or above the tip replaces none.
    depth = tip > branch->fork_height ? tip - branch->fork_height : 0;
  }
  // A cached run from the genesis hash replaces every block; it is tried when no branch
  // off a stored block is heavier, so a stale side block cannot hide it.
  if (auto whole = genesis_branch(inner.chain, recent, inner.orphan_blocks);
      whole && (!fork_height || !branch_is_heavier(inner.chain, depth, branch->blocks))) {
    branch = std::move(whole);
    // No fork height marks a replacement from the genesis hash. Block 0 goes too, hence tip + 1: a
    // tip at height 4 means five blocks, 0 to 4.
    fork_height.reset();
    depth = tip + 1;
  }
  if (!branch || branch->blocks.empty()) {
    lock.unlock();
    return BranchOutcome{BranchResult::Cached, {}};
  }

  if (auto refusal = depth_refusal(depth, inner.chain.undo_len())) {
    if (*refusal == BranchResult::TooDeep) {
      // Only a branch that would win stands for a fork we cannot follow; a lighter one
      // is no reason to stop mining.
      if (branch_is_heavier(inner.chain, depth, branch->blocks)) {
        // These two marks stay set after the return; adopting a branch below is what clears them
        // here.
        inner.note_fork_stall(true);
        inner.fork_rewind.store(depth);
      }
      lock.unlock();
      return BranchOutcome{BranchResult::TooDeep, {}};
    }
    auto out = logged(types::LogLevel::Debug, *refusal,
                      fmt::format("branch from {} rewinds further than the undo window", peer_addr));
    lock.unlock();
    return out;
  }
  // Weighed before the trial is prepared, so a lighter branch costs neither a trial nor a
  // verification.
  if (!branch_is_heavier(inner.chain, depth, branch->blocks)) {
    lock.unlock();
    return BranchOutcome{BranchResult::NotHeavier, {}};
  }

  // Prepared while the lock still holds the chain steady. Verification then works from the trial
  // alone, without reading the live chain.
  auto trial = inner.chain.prepare_suffix_trial(fork_height);
  if (!trial) {
    auto out = logged(types::LogLevel::Debug, BranchResult::NotPrepared,
                      fmt::format("branch from {} not prepared: {}", peer_addr, trial.error().to_string()));
    lock.unlock();
    return out;
  }
  const uint64_t old_length = chain_length(inner.chain);
  // Taken under the lock for use after its release. This shared_ptr keeps the flag alive for as
  // long as the claim refers to it.
  const std::shared_ptr<std::atomic<bool>> in_flight = inner.reorg_in_flight;
  const types::Clock* clock = inner.clock;
  lock.unlock();

  bool idle = false;
  // Succeeds only when the flag was false. A loser does not wait: its trial is discarded, but the
  // block was already cached and a later call may pick it up.
  if (!in_flight->compare_exchange_strong(idle, true)) {
    return logged(types::LogLevel::Debug, BranchResult::Skipped,
                  fmt::format("branch from {} skipped \u2014 a reorg is already being verified", peer_addr));
  }
  // Lasts until the function returns, so the claim covers the splice as well as the verification.
  TrialClaim claim{*in_flight};

  // Runs without the node-state lock, so other threads can advance the chain meanwhile. Both the
  // trial and the branch blocks are consumed.
  auto outcome = consensus::Chain::finish_suffix(std::move(*trial), std::move(branch->blocks), clock->now_unix());

  lock.lock();
  BranchOutcome result;
  // The order of the tests matters: the splice sits in the last condition and is reached only when
  // the outcome is neither NotHeavier nor an error, which leaves the SuffixReorg that std::get
  // expects.
  if (std::holds_alternative<consensus::NotHeavier>(outcome)) {
    result = BranchOutcome{BranchResult::NotHeavier, {}};
  } else if (auto* error = std::get_if<consensus::ConsensusError>(&outcome)) {
    result = logged(types::LogLevel::Debug, BranchResult::NotAdopted,
                    fmt::format("branch from {} not adopted: {}", peer_addr, error->to_string()));
  } else if (!inner.chain.splice_suffix(std::get<consensus::SuffixReorg>(std::move(outcome)))) {
    result = logged(types::LogLevel::Debug, BranchResult::LostRace,
                    fmt::format("branch from {} lost the race \u2014 our chain moved on", peer_addr));
  } else {
    inner.stalled_on_fork.store(false);
    inner.fork_rewind.store(0);
    // The splice has already changed inner.chain, so the pool is checked against the new branch.
    drop_invalidated(inner);
    result = logged(types::LogLevel::Info, BranchResult::Adopted,
                    fmt::format("reorged onto a heavier branch from {}: {} -> {} blocks, work {}", peer_addr,
                                old_length, chain_length(inner.chain), consensus::to_decimal(inner.chain.total_work())));
    inner.adopt_tip(TipChange{.clear_orphans = true});
  }
  lock.unlock();
  return result;
}

}  // namespace quintaros::node
