// The peer plane of a running node: the inbound listener, the outbound supervisor, the
// status ticker and the miner. The listener accepts within its limits (160 sessions,
// 160 session threads, 4 connections per non-loopback IP) and serves each peer on a
// thread of its own.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "node/node_error.h"
#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/thread_job.h"
#include "node/workers.h"
#include "net/socket.h"

namespace quintaros::node {

// Binds the P2P address `listen` (a host name is resolved; the first address that binds)
// without listening: the port is held from the start, and a node still loading its
// chain refuses connections until its plane opens. The error names the address and the
// --listen option.
std::expected<net::OwnedFd, NodeError> bind_p2p_address(const std::string& listen);

// Starts the plane on `listener` (from bind_p2p_address; `listen` is its text for the log);
// each of its threads gets a copy of `job`.
void spawn_p2p_plane(const ThreadJob& job, net::OwnedFd listener, std::string listen, bool mine);

// Whether a connection from `ip` is exempt from the per-IP limit (127.0.0.0/8, ::1).
bool per_ip_exempt(const net::IpAddr& ip);

}  // namespace quintaros::node
