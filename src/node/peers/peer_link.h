// Small pieces every peer connection of the node shares: what our hello says, the
// proxy to dial through, the self-connection test, scope guards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/node_inner.h"
#include "node/peers/socket_tracker.h"
#include "p2p/dial.h"
#include "p2p/dialogue.h"
#include "p2p/socks.h"

namespace quintaros::node {

// Our side of a hello: network, genesis, tip, listen port, pruning. Lock held.
p2p::LocalChain local_chain(const NodeInner& inner);

// A configured proxy in the dialler's form.
std::optional<p2p::socks::SocksProxy> socks_proxy(const std::optional<ProxyAddr>& proxy);
// The node's proxy in the dialler's form. Lock held.
std::optional<p2p::socks::SocksProxy> socks_proxy(const NodeInner& inner);

// True when the connection leads back to our own listen port on our own address (same
// family, same IP, remote port = listen port). Through a proxy it never holds.
bool is_self_connection(int fd, uint16_t listen_port);

// The peers a "peers" answer offers: of the first 32, each that parses as IP and port
// and is not refused joins the learned peers while they hold fewer than 128. Lock held.
void learn_offered_peers(NodeInner& inner, const std::vector<std::string>& addrs);

// Runs `f` when the scope ends, whichever way it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace quintaros::node
