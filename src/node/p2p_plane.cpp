/*
 * Starts the mining loop as a worker task when `mine` is set, and otherwise spawns nothing.
 */
#include "node/p2p_plane.h"

#include "node/miner.h"

namespace quintaros::node {

void spawn_p2p_plane(NodeRef node, std::string /*listen*/, bool mine, std::shared_ptr<Shutdown> shutdown,
                     std::shared_ptr<Workers> workers) {
  if (mine) workers->spawn([node, shutdown] { mining_loop(node, shutdown); });
}

}  // namespace quintaros::node
