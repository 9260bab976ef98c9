// The background load of a chain file the store does not trust. The node runs on a
// placeholder chain with `loading` set while this thread replays the file; it then
// installs the loaded chain in one hold of the lock, saves it and opens the peer plane.
//
// The load stops early on the stop request: the progress callback answers "stop", the
// store then installs nothing and leaves the file as it was, so a shutdown during a
// long replay still ends within its deadline.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/thread_job.h"
#include "node/workers.h"
#include "net/socket.h"
#include "storage/chain_store.h"
#include "types/network_id.h"

namespace quintaros::node {

struct ChainLoadJob {
  ThreadJob thread;            // `thread.dir` holds the chain file
  storage::ChainStore store;
  std::string listen;
  net::OwnedFd listener;  // bound by start, listening once the plane opens
  bool mine = false;
};

// The progress report: records (max(done, 1), total) while loading; false once the stop
// has been requested.
bool record_load_progress(NodeState& node, const Shutdown& shutdown, uint64_t done, uint64_t total);

void chain_load_thread(ChainLoadJob job);

}  // namespace quintaros::node
