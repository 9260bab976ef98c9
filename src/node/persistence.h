// The two background threads that keep a running node's files and clock in order:
// the persistence thread writes the chain and, every persist period, saves it again
// (unless it is still loading) and the peer file; the clock watcher ticks every
// second, holds mining after a forward wall-clock jump and samples the miner's hash
// counter into a hash rate.
//
// The persistence thread is the chain file's one writer from start to stop (SaveQueue):
// it copies what a save needs with the node-state lock held and appends, syncs and
// writes the record without it, so no RPC call, peer session or miner waits for a disk
// sync. The chain in memory, and what RPC and peers read of it, may therefore be ahead
// of the chain file by the blocks being written. What says a block was kept is not:
// the INFO line of its tip change ("mined block ...", "accepted block ...", "extended
// +N ..."), its announce to peers, the "mine_one" reply and the miner's next pass all
// come after the save that holds it has ended (when it failed, after its ERROR line).
// Nor is the tip RPC reports ("status" and the other tip figures, durable_tip.h): it
// moves when the save ends durable, and stays where it was when the save fails. So a
// kill at any moment leaves a directory that loads with every block the node reported,
// and perhaps some it had not yet reported.
//
// Both are task bodies for Workers::spawn; they take only the node-state lock, and the
// persistence thread the save queue's writer mutex (before the node-state lock) and its
// leaf lock. The clock watcher sleeps only in
// Shutdown::wait_timeout; the persistence thread in SaveQueue::wait_for_request. On
// the stop the persistence thread writes what was asked of it until then and lets go
// of the queue; the final save is the shutdown's. No save, whoever makes it, syncs
// with the node-state lock held.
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

// One pass of each, for the loops and for tests: a save round and the peer file; a tick.
void persist_pass(NodeState& node, const std::filesystem::path& dir);
void clock_tick(NodeState& node);

// One save of the chain as it is now, from the calling thread, which must not hold the
// lock: as the directory's one writer for its length (SaveQueue::writing), it takes the
// waiting requests and a copy of the chain under the lock (nothing while `loading`),
// writes it without the lock, then keeps the outcome, runs what the requests left and
// settles them. Answers the store's outcome (success when nothing was written).
std::expected<void, storage::StorageError> save_round(NodeState& node);

// The save a tip change made under the lock left to its thread (NodeLock, after the
// release): a save round unless another one already wrote `ticket`.
void save_owed(NodeState& node, uint64_t ticket);

// The stop's save of the chain, a save round made after every thread has been joined;
// the caller does not hold the lock. Nothing is written while `loading`. What requests
// were left behind follow it.
// A failure keeps the store's error and says how many blocks the chain file lacks:
// "chain not saved at shutdown, {} block(s) not in the chain file: {}".
std::expected<void, NodeError> final_save(NodeState& node);

// Blocks of the chain past the ones the chain file's record holds (all of them when the
// record is missing or names a tip off this chain).
uint64_t blocks_not_in_file(const NodeInner& inner);

}  // namespace quintaros::node
