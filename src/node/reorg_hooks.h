// Where reorganisation fetches join the peer plane. Side branches offered block by block
// are handled in side_branches.h; no other branch is fetched from a peer.
#pragma once

#include <memory>
#include <string>

#include "consensus/blocks.h"
#include "node/node_inner.h"
#include "node/session_pool.h"
#include "node/shutdown.h"
#include "node/workers.h"

namespace quintaros::node {

// An outbound peer reports another tip at or below our height. Lock not held.
void kick_reorg_fetch(const NodeRef& node, const SessionHandle& session, const std::shared_ptr<Shutdown>& shutdown,
                      const std::shared_ptr<Workers>& workers);

}  // namespace quintaros::node
