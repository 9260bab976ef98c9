/*
 * Defines the reorganisation fetch hook as a call that does nothing.
 */
#include "node/reorg_hooks.h"

namespace quintaros::node {

void kick_reorg_fetch(const NodeRef&, const SessionHandle&, const std::shared_ptr<Shutdown>&,
                      const std::shared_ptr<Workers>&) {}

}  // namespace quintaros::node
