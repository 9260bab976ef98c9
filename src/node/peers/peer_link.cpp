/*
 * Moves data between the node state and a peer connection: chain facts for the hello, the proxy as
 * the dialler's text, offered addresses into the learned peers. No function here takes a lock.
 */
#include "node/limits.h"
#include "node/peers/peer_link.h"

#include <algorithm>

#include "net/socket.h"

namespace quintaros::node {

namespace {

constexpr size_t kOfferedExamined = 32;

}  // namespace

void learn_offered_peers(NodeInner& inner, const std::vector<std::string>& addrs) {
  // Bounds the entries examined, not those kept: unparsable or refused addresses use up the 32
  // too.
  const size_t n = std::min(addrs.size(), kOfferedExamined);
  for (size_t i = 0; i < n; ++i) {
    const auto& a = addrs[i];
    if (!net::SocketAddr::parse(a)) continue;
    if (inner.learned_peers.size() >= kPeerListLimit || inner.removed_peers.contains(a)) continue;
    inner.learned_peers.insert(a);
  }
}

p2p::LocalChain local_chain(const NodeInner& inner) {
  p2p::LocalChain local;
  local.network = inner.network;
  local.genesis = inner.chain.genesis_hash();
  local.height = inner.tip_height_or_zero();
  local.tip = inner.chain.tip_hash();
  local.listen_port = inner.listen_port;
  local.pruned = inner.chain.base_height() != 0;
  local.first_height = inner.chain.base_height();
  return local;
}

std::optional<p2p::socks::SocksProxy> socks_proxy(const std::optional<ProxyAddr>& proxy) {
  if (!proxy) return std::nullopt;
  const auto& p = *proxy;
  const bool v6 = p.host.find(':') != std::string::npos;
  // The stored host has no brackets, so an IPv6 one gets them back: "::1" with port 9050 becomes
  // "[::1]:9050".
  return p2p::socks::SocksProxy{v6 ? fmt::format("[{}]:{}", p.host, p.port) : fmt::format("{}:{}", p.host, p.port)};
}

std::optional<p2p::socks::SocksProxy> socks_proxy(const NodeInner& inner) { return socks_proxy(inner.proxy); }

bool is_self_connection(int fd, uint16_t listen_port) {
  auto local = net::local_addr(fd);
  auto remote = net::peer_addr(fd);
  // An address that cannot be read counts as not our own.
  if (!local || !remote) return false;
  return local->ip().v6 == remote->ip().v6 && local->ip() == remote->ip() && remote->port() == listen_port;
}

}  // namespace quintaros::node
