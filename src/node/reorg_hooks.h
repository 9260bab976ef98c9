// Where side branches and reorganisation fetches join the peer plane. This node keeps
// to the chain it extends: a block or page that does not fit the tip is dropped, and
// no other branch is fetched.
#pragma once

#include <memory>
#include <string>

#include "consensus/blocks.h"
#include "node/node_inner.h"
#include "node/session_pool.h"
#include "node/shutdown.h"
#include "node/workers.h"

namespace quintaros::node {

// A peer's block with a valid proof of work that does not extend the tip. Lock held.
void consider_branch(NodeInner& inner, consensus::Block block, const std::string& peer_addr);

// An outbound peer reports another tip at or below our height. Lock not held.
void kick_reorg_fetch(const NodeRef& node, const SessionHandle& session, const std::shared_ptr<Shutdown>& shutdown,
                      const std::shared_ptr<Workers>& workers);

}  // namespace quintaros::node
