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
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "node/node_error.h"
#include "node/node_inner.h"
#include "node/thread_job.h"
#include "net/socket.h"
#include "types/environment.h"

namespace quintaros::node::rpc {

inline constexpr unsigned kMaxConnections = 32;
inline constexpr unsigned kMaxSubscriptions = 8;

// What the listener and its connections share, with the job the listener was spawned
// with.
struct RpcServer {
  std::string address;
  std::optional<std::string> token;
  ThreadJob job;
  std::atomic<unsigned> live{0};
  std::atomic<unsigned> subscriptions{0};
};

// Serves one accepted socket (owned; closed on return).
void serve_connection(const std::shared_ptr<RpcServer>& server, int fd);

// Binds and listens on `address` (non-blocking); the error names the address and the
// --rpc-listen option.
std::expected<net::OwnedFd, NodeError> bind_rpc_address(const std::string& address);

// The listener thread body, on a socket from bind_rpc_address.
void rpc_listener(std::shared_ptr<RpcServer> server, net::OwnedFd listener);

}  // namespace quintaros::node::rpc

namespace quintaros::node {

// A bound RPC listener and the token its requests must carry.
struct RpcBinding {
  net::OwnedFd listener;
  std::optional<std::string> token;
};

// Applies the bind policy, then binds. A refusal of the policy is one ERROR event with
// its text and no binding (the node runs without RPC); an address that cannot be bound
// is an error (the node does not start).
std::expected<std::optional<RpcBinding>, NodeError> bind_rpc(const std::string& rpc_listen,
                                                             const types::Environment& env);

// Starts the listener thread on `binding`.
void spawn_rpc(RpcBinding binding, const std::string& rpc_listen, const ThreadJob& job);

}  // namespace quintaros::node
