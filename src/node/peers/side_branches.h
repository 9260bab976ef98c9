// Side branches offered block by block: a block the chain refused but whose proof of
// work holds is cached by its parent; when the cached blocks form a branch off one of
// the last 501 stored blocks (or, while our block 0 is among them, off the genesis hash
// itself: another block 0) that carries more work than what it would replace, the
// branch is verified on a trial copy without the node-state lock and spliced in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/chain.h"
#include "node/limits.h"
#include "node/node_inner.h"

namespace quintaros::node {

// What consider_branch did with a block.
enum class BranchResult : uint8_t {
  UnknownParent,   // parent neither recent nor cached: dropped, cache unchanged
  Cached,          // cached; no cached block hangs off a recent block
  TooDeep,         // fork more than 500 blocks back: stalled_on_fork and fork_rewind set when heavier
  BeyondUndo,      // fork deeper than the undo records reach
  NotHeavier,      // cached; the branch does not beat the chain's work
  NotPrepared,     // the trial copy could not be made
  Skipped,         // another trial was being verified
  NotAdopted,      // the branch failed verification; the live chain is unchanged
  LostRace,        // the chain moved while the trial ran; unchanged
  Adopted,         // spliced in
};

struct BranchOutcome {
  BranchResult result = BranchResult::UnknownParent;
  // The text logged for it; empty for the silent outcomes.
  std::string message;
};


// The refusal for a fork `depth` blocks back on a chain holding `undo_records`; none when
// it may be tried.
std::optional<BranchResult> depth_refusal(uint64_t depth, size_t undo_records);

// Whether `branch`, replacing the newest `depth` blocks of `chain`, ends with more work
// than the chain has (the work comparison saturates).
bool branch_is_heavier(const consensus::Chain& chain, uint64_t depth, const std::vector<consensus::Block>& branch);

// The chain length shown in messages: compact headers, else base height plus stored blocks.
uint64_t chain_length(const consensus::Chain& chain);

// After a splice: drops the pooled transactions that no longer pass on the new chain
// (relay policy, then the ledger's state checks) and logs INFO "reorg: dropped {}
// mempool tx(s) the new branch invalidates" when any went. Returns how many went.
// Lock held.
size_t drop_invalidated(NodeInner& inner);

// Runs for one `block` message from `peer_addr` that the chain refused but whose proof
// of work is valid. Entered with `lock` holding the node's lock; releases it for the
// trial and retakes it, and returns with `lock` released in every case. Nothing here
// ends the session; every outcome is logged as its result says (or not at all).
BranchOutcome consider_branch(NodeState& node, NodeLock& lock, consensus::Block block,
                              std::string_view peer_addr);

}  // namespace quintaros::node
