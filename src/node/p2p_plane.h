// The peer plane of a running node: the inbound listener, the outbound supervisor, the
// status ticker and the miner. The listener accepts within its limits (160 sessions,
// 160 session threads, 4 connections per non-loopback IP) and serves each peer on a
// thread of its own.
#pragma once

#include <memory>
#include <string>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/workers.h"
#include "p2p/net/socket.h"

namespace quintaros::node {

void spawn_p2p_plane(NodeRef node, std::string listen, bool mine, std::shared_ptr<Shutdown> shutdown,
                     std::shared_ptr<Workers> workers);

// Whether a connection from `ip` is exempt from the per-IP limit (127.0.0.0/8, ::1).
bool per_ip_exempt(const p2p::net::IpAddr& ip);

}  // namespace quintaros::node
