// The node's miner: one thread of the peer plane, started only when the node mines.
// Each pass decides whether to mine at all, builds a template from the mempool under
// the node-state lock, searches a nonce on several threads without the lock, and, when
// the chain has not moved meanwhile, applies, saves and announces the block.
//
// The search's stop check ends it when the wall clock has moved 61 s or more past the
// pass's last tick (which also ends every search older than a minute), on the stop
// request, on a tip change (tip counter) and when mining is switched off.
#pragma once

#include <functional>
#include <memory>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/thread_job.h"

namespace quintaros::node {

// What one pass did, and so how long the loop waits before the next.
enum class PassOutcome {
  Disabled,          // mining switched off: wait the off period
  HeldBack,          // behind a peer: wait the hold period
  SaveFailed,        // the last chain save failed: wait the hold period
  NoTemplate,        // no address or the chain refused a template: wait the hold period
  SearchStopped,     // the stop check ended the search: next pass at once
  Shutdown,          // the stop request: the thread ends
  DiscardedJump,     // found after a clock jump
  DiscardedBehind,   // found while behind
  DiscardedStale,    // the tip moved
  Rejected,          // the chain refused our own block
  Applied,
};

struct MinerHooks {
  // Called after a nonce was found, before the lock is taken again (tests move the
  // chain or the clock here).
  std::function<void()> after_search;
};

// One pass; `start_nonce` is the search's first nonce.
PassOutcome mine_pass(NodeState& node, Shutdown& shutdown, uint64_t start_nonce, const MinerHooks& hooks = {});

// The thread body: the start event, then passes until the stop request.
void mining_loop(ThreadJob job);

}  // namespace quintaros::node
