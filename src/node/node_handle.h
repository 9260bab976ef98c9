// A running node: NodeHandle::start turns a NodeConfig into threads around one shared
// node state; the daemon keeps the handle until it calls shutdown.
//
//   auto node = NodeHandle::start(std::move(config), NodeSeams{&clock, &env, &files});
//   ... node->status_snapshot() every 30 s ...
//   auto stopped = node->shutdown();   // joins every thread, then saves
//
// Start order: the chain (at once when the chain file is missing or trusted, otherwise
// on a placeholder while a background thread loads it), the configured listeners bound
// (an address that cannot be bound fails the start, naming the address and its option;
// a refused RPC bind policy is logged and the node runs without RPC), the node state,
// the RPC server, the persist thread and the clock watcher, and last the peer plane, or
// the chain-load thread that opens it once the chain is installed. Nothing is started
// when start fails.
//
// Thread rules: the handle's operations are called from one thread (the daemon's main
// thread). shutdown is called once.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "node/node_config.h"
#include "node/node_error.h"
#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/status_snapshot.h"
#include "node/workers.h"

namespace quintaros::node {

namespace upnp {
class GatewayClient;
}

class NodeHandle {
 public:
  static std::expected<NodeHandle, NodeError> start(NodeConfig config, NodeSeams seams);

  // Stops mining, requests the stop, wakes the tip waiters, disconnects every session,
  // joins every thread within the deadline, then saves the chain (unless it is still
  // loading) and the peer file. A failed join or chain save saves nothing further.
  std::expected<void, NodeError> shutdown();

  StatusSnap status_snapshot() const;

  // Starts port mapping unless a proxy is configured or privacy lockdown is on (then
  // the UPnP status reads "off: this node keeps its address private"). The gateway is
  // found by an SSDP search unless `client` names another (tests).
  void enable_upnp(std::shared_ptr<upnp::GatewayClient> client = nullptr);

  std::string genesis_hex() const;

  const NodeRef& inner() const { return inner_; }
  const std::shared_ptr<Shutdown>& shutdown_signal() const { return shutdown_; }
  const std::shared_ptr<Workers>& workers() const { return workers_; }
  const std::filesystem::path& datadir() const { return datadir_; }

 private:
  NodeHandle() = default;

  NodeRef inner_;
  std::shared_ptr<std::atomic<bool>> mining_enabled_;
  std::shared_ptr<TipSignal> tip_signal_;
  std::shared_ptr<SaveQueue> saves_;
  std::shared_ptr<Shutdown> shutdown_;
  std::shared_ptr<Workers> workers_;
  std::filesystem::path datadir_;
  const types::Environment* env_ = nullptr;
  Timings timings_;
};

}  // namespace quintaros::node
