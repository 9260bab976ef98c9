// The JSON-RPC server: one listener thread and one thread per live connection (at most
// 32), all started through Workers and woken by Shutdown.
//
// A connection reads one request per line and answers each with one line, in order.
// It closes on the stop request, after its lifetime (tested between requests), at a
// clean end of stream, on any read failure, after "request too large", after
// "unauthorized", and, without an answer, when its first line is an HTTP request line:
// a web page that posts to the loopback port must not have its body dispatched.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/timings.h"
#include "node/workers.h"
#include "types/environment.h"

namespace quintaros::node::rpc {

inline constexpr unsigned kMaxConnections = 32;
inline constexpr unsigned kMaxSubscriptions = 8;

// What the listener and its connections share.
struct RpcServer {
  std::string address;
  std::optional<std::string> token;
  NodeRef node;
  std::shared_ptr<Shutdown> shutdown;
  std::shared_ptr<Workers> workers;
  const types::Clock* clock = nullptr;
  Timings timings;
  std::atomic<unsigned> live{0};
  std::atomic<unsigned> subscriptions{0};
};

// Serves one accepted socket (owned; closed on return).
void serve_connection(const std::shared_ptr<RpcServer>& server, int fd);

// The listener thread body.
void rpc_listener(std::shared_ptr<RpcServer> server);

}  // namespace quintaros::node::rpc

namespace quintaros::node {

// Applies the bind policy (a refusal is one ERROR event with its text, and no server)
// and starts the listener thread.
void spawn_rpc(const std::string& rpc_listen, NodeRef node, std::shared_ptr<Shutdown> shutdown,
               std::shared_ptr<Workers> workers, const types::Environment& env);

}  // namespace quintaros::node
