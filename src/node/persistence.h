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

#include "node/node_inner.h"
#include "node/shutdown.h"

namespace quintaros::node {

void persist_loop(std::filesystem::path dir, NodeRef node, std::shared_ptr<Shutdown> shutdown);
void clock_watch_loop(NodeRef node, std::shared_ptr<Shutdown> shutdown);

// One pass of each, for the loops and for tests.
void persist_pass(NodeState& node, const std::filesystem::path& dir);
void clock_tick(NodeState& node);

}  // namespace quintaros::node
