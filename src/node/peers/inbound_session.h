// One peer that dialled in: the answering side of the hello, the peer book, the
// dial-back probe and eviction, registration, then the message loop.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "node/node_inner.h"
#include "node/thread_job.h"
#include "net/net_error.h"
#include "net/socket.h"

namespace quintaros::node {

// Serves the connection `fd` (accepted from `peer_addr`, "1.2.3.4:5" or "[::1]:5") to
// its end. Every path out removes what the session put in the node state.
net::NetResult handle_peer(net::OwnedFd fd, const std::string& peer_addr, const ThreadJob& job);

}  // namespace quintaros::node
