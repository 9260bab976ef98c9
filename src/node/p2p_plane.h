// The peer plane of a running node: listener, outbound supervisor, status ticker, fluff
// thread and miner. This node speaks to no peer yet, so the plane starts only the
// miner (when the node mines); the peer issue adds the other threads here.
#pragma once

#include <memory>
#include <string>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/workers.h"

namespace quintaros::node {

void spawn_p2p_plane(NodeRef node, std::string listen, bool mine, std::shared_ptr<Shutdown> shutdown,
                     std::shared_ptr<Workers> workers);

}  // namespace quintaros::node
