// The outbound supervisor: every pass it lists the addresses that should have an
// outbound connection (seeds, configured peers, then up to 6 confirmed or learned
// ones) and starts one dial worker for each that has none. A dial worker connects,
// says hello, registers the session, starts the download or pushes blocks, runs the
// message loop and reconnects after a growing pause until it gives up, the peer proves
// incompatible, or shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/thread_job.h"
#include "node/workers.h"

namespace quintaros::node {

// The addresses with a running dial worker.
struct InFlight {
  std::mutex lock;
  std::set<std::string> addrs;
};

// The dial targets of one pass, in order, without duplicates. Lock held.
std::vector<std::string> outbound_targets(const NodeInner& inner);

// The supervisor thread: every `supervisor_period` a dial worker for each target without one.
void spawn_outbound_supervisor(const ThreadJob& job);

}  // namespace quintaros::node
