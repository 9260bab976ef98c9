// The initial download: pages of up to 128 blocks from any session, proofs of work,
// signatures and range proofs checked in parallel without the node-state lock, applied in height order, pages that
// arrive ahead of a gap kept (at most 8) until the gap closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "consensus/blocks.h"
#include "node/limits.h"
#include "node/node_inner.h"
#include "node/peers/session_pool.h"
#include "node/shutdown.h"
#include "node/workers.h"
#include "net/socket.h"

namespace quintaros::node {

// Start height of the next get_blocks (limit 128), keeping at most four pages in
// flight beyond the next height. Lock held.
uint64_t next_ibd_request(NodeInner& inner);

// The proof-of-work and body verdicts of a page, on every processor; one page at a time
// in the whole process. No lock held: `inputs` were read under it.
consensus::RunVerdicts precheck_ibd_page(const std::vector<consensus::Block>& blocks,
                                         const consensus::RunInputs& inputs);

// One "blocks" message of a session. `peer_height` is the session's view of the peer.
// Fails with "peer sent an oversized block batch" or a send error of a request.
net::NetResult ibd_page_step(const NodeRef& node, const SessionHandle& session, const std::string& peer_addr,
                                  uint64_t peer_height, std::vector<consensus::Block> blocks,
                                  const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers);

// Sends get_blocks {from, 128}.
net::NetResult send_get_blocks(const SessionHandle& session, uint64_t from);

}  // namespace quintaros::node
