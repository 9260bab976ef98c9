// The body of every peer session after its hello: read one message, answer it, learn
// from it, repeat until the peer goes, a read or write fails, shutdown is requested, or
// a caught-up inbound peer is let go.
//
//   auto ended = peer_io_loop(stream.reader, *session, job, addr, info.height);
//
// Nothing is written to the peer while the node-state lock is held: answers are built
// under it and sent after it is released, so a peer that stops reading stalls only
// its own session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "node/node_inner.h"
#include "node/peers/session_pool.h"
#include "node/thread_job.h"
#include "net/line_reader.h"
#include "net/socket.h"

namespace quintaros::node {

// Success on shutdown or after letting a caught-up inbound peer go; otherwise the error
// that ended the session (read errors other than the read time-out, failed replies,
// "peer sent an oversized block batch", "peer keeps sending blocks with invalid proof
// of work", "single block exceeds the P2P message limit").
net::NetResult peer_io_loop(net::LineReader& reader, const SessionHandle& session, const ThreadJob& job,
                            const std::string& peer_addr, uint64_t hello_height);

// The answer to get_blocks {from, limit}: stored blocks from `from`, at most 128, cut by
// the size estimate and then to the longest prefix whose line fits in `compact` mode.
// Fails with "single block exceeds the P2P message limit". Takes the lock itself.
std::expected<std::string, net::NetError> blocks_answer_line(NodeState& node, uint64_t from, uint64_t limit,
                                                                  bool compact);

}  // namespace quintaros::node
