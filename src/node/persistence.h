// The two background threads that keep a running node's files and clock in order:
// the persist thread saves the chain (unless it is still loading) and the peer file
// every persist period; the clock watcher ticks every second, holds mining after a
// forward wall-clock jump and samples the miner's hash counter into a hash rate.
//
// Both are task bodies for Workers::spawn; they sleep only in Shutdown::wait_timeout,
// take only the node-state lock, once per pass, and save nothing on their way out (the
// final save is the shutdown's).
#pragma once

#include <filesystem>
#include <memory>

#include "node/node_error.h"
#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/thread_job.h"

namespace quintaros::node {

// The persist thread writes in `job.dir`.
void persist_loop(ThreadJob job);
void clock_watch_loop(ThreadJob job);

// One pass of each, for the loops and for tests.
void persist_pass(NodeState& node, const std::filesystem::path& dir);
void clock_tick(NodeState& node);

// The stop's save of the chain; the caller holds the lock and has checked `loading`.
// A failure keeps the store's error and says how many blocks the chain file lacks:
// "chain not saved at shutdown, {} block(s) not in the chain file: {}".
std::expected<void, NodeError> final_save(NodeInner& inner);

// Blocks of the chain past the ones the chain file's record holds (all of them when the
// record is missing or names a tip off this chain).
uint64_t blocks_not_in_file(const NodeInner& inner);

}  // namespace quintaros::node
