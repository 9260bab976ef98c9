/*
 * Serves one accepted connection from its hello to its end. Wire version, network and genesis are
 * checked in that order, and a mismatch is answered with an error text before the session leaves
 * any entry in the node state. A peer that passes may have its dialable address recorded and
 * probed, then gets the hello reply. An introducer node follows it with a peer list and closes;
 * otherwise the session is registered and runs the message loop. The node lock is taken in short
 * stretches and is not held across the socket writes made here.
 */
#include "node/limits.h"
#include "node/peers/inbound_session.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "node/peers/dial_back.h"
#include "node/log_targets.h"
#include "node/peers/peer_link.h"
#include "node/peers/peer_loop.h"
#include "node/peers/session_pool.h"
#include "p2p/addr_filter.h"
#include "p2p/codec.h"
#include "p2p/dialogue.h"
#include "p2p/peer_text.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

using net::NetError;
using net::NetResult;

constexpr size_t kAgentTableLimit = 255;
constexpr size_t kEvictAt = 128;


// Returns the result of the write, so a refusal that was delivered ends handle_peer as a success.
NetResult refuse(int fd, std::string text) {
  return p2p::write_msg_mode(fd, p2p::PeerMsg{p2p::ErrorMsg{std::move(text)}}, false);
}

// The copy shares the same open socket, so the options set on the first descriptor hold for both,
// yet each is closed on its own. The minimum of 3 keeps it clear of the standard streams.
std::expected<net::OwnedFd, NetError> duplicate(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(NetError::from_errno(errno));
  return net::OwnedFd(d);
}

}  // namespace

NetResult handle_peer(net::OwnedFd fd, const std::string& peer_addr, const ThreadJob& job) {
  const NodeRef& node = job.node;
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  const Timings& timings = job.timings;
  // Tracked before the first read, so a shutdown can reach the connection while it still waits for
  // the hello.
  auto pending = Shutdown::track_socket(shutdown, fd.get());
  if (!pending) return std::unexpected(NetError::other(pending.error().to_string()));
  std::optional<PendingSocket> registration(std::move(*pending));

  if (auto r = net::set_nodelay(fd.get(), true); !r) return r;
  if (auto r = net::set_read_timeout(fd.get(), timings.session_read); !r) return r;
  if (auto r = net::set_write_timeout(fd.get(), timings.session_write); !r) return r;
  auto writer = duplicate(fd.get());
  if (!writer) return std::unexpected(writer.error());
  net::LineReader reader(fd.get());
  reader.set_line_time_limit(timings.session_line);

  const types::NetworkId network = job.network;
  std::string genesis;
  {
    NodeLock lock(*node);
    genesis = node->inner.chain.genesis_hash().to_string();
  }

  auto first = p2p::read_msg(reader);
  if (!first) return std::unexpected(first.error());
  // Points into `first`, which has to stay alive and unchanged until the message loop is given the
  // height.
  const p2p::Hello* hello = first->get_if<p2p::Hello>();
  if (hello == nullptr) return refuse(writer->get(), fmt::format("expected hello, got {}", first->debug_string()));
  const std::string agent = p2p::clean_agent(hello->agent);
  // Without a dialable address the peer is still served, but no address table is touched for it.
  const auto dial = p2p::dialable_addr(peer_addr, hello->listen_port);
  if (hello->wire != p2p::WIRE_VERSION) {
    log_info(fmt::format("refused {} running {}: wire v{}, we need v{}", peer_addr, agent, hello->wire, p2p::WIRE_VERSION));
    if (dial) {
      NodeLock lock(*node);
      node->inner.forget_incompatible(*dial);
    }
    return refuse(writer->get(), fmt::format("wire version mismatch \u2014 you speak v{}, this network speaks v{}. "
                                             "Update from {}; your coins are unaffected.",
                                             hello->wire, p2p::WIRE_VERSION, p2p::kReleaseSite));
  }
  // Unlike a wire or genesis mismatch, this one leaves the peer's address as it was.
  if (hello->network != network) return refuse(writer->get(), "network mismatch");
  if (hello->genesis != genesis) {
    if (dial) {
      NodeLock lock(*node);
      node->inner.forget_incompatible(*dial);
    }
    return refuse(writer->get(), "genesis mismatch");
  }

  if (dial) {
    bool removed = false;
    {
      NodeLock lock(*node);
      NodeInner& inner = node->inner;
      removed = inner.removed_peers.contains(*dial);
      if (removed) {
        log_info(fmt::format("refused removed peer {}", *dial));
      } else {
        if (inner.learned_peers.size() < kPeerListLimit) {
          inner.mark_confirmed(*dial);
          log_info(fmt::format("learned peer address {} running {}", *dial, agent));
        }
        const uint64_t now = inner.now();
        if (inner.peer_agents.size() > kAgentTableLimit) (void)inner.recent_peer_versions(now);
        // Tested before the insert, so the table can reach 256 entries; at that size even a known
        // address is not updated.
        if (inner.peer_agents.size() <= kAgentTableLimit) {
          inner.peer_agents[*dial] = agent;
          inner.peer_agent_seen[*dial] = now;
        }
        if (inner.claim_probe(*dial, now) && inner.workers) {
          // The address and the job are captured by value because the probe may outlive this call.
          inner.workers->spawn([addr = *dial, job] { probe_listen_addr(addr, job); });
        }
      }
    }
    // Answered outside the block above, so that the lock is free during the write.
    if (removed) return refuse(writer->get(), "peer disabled");
  }
  const std::string key = "in:" + peer_addr;
  // Whatever ends this session from here on, its entries leave the node state.
  bool registered = false;
  // Set up before the first entry is made, so each return below passes through it. It takes the
  // lock itself, which works because the locks below sit in inner blocks and are released first,
  // even on a return from inside one.
  ScopeExit cleanup([&] {
    NodeLock lock(*node);
    NodeInner& inner = node->inner;
    inner.session_heights.erase(key);
    inner.drop_peer_claim(key);
    // The height and the claim exist before registration, the pool entry does not. A session that
    // never registered must not remove one under this key.
    if (!registered) return;
    inner.sessions->remove(key);
    if (auto it = inner.session_dial_addrs.find(key); it != inner.session_dial_addrs.end()) {
      // Counts the agent as seen until the session's end, but adds no time for an address that has
      // left the agent table.
      if (inner.peer_agents.contains(it->second)) inner.peer_agent_seen[it->second] = inner.now();
      inner.session_dial_addrs.erase(it);
    }
  });
  (void)note_peer_claim(*node, key, hello->height);
  bool introducer = false;
  p2p::HelloOk ok;
  {
    NodeLock lock(*node);
    NodeInner& inner = node->inner;
    inner.session_heights[key] = hello->height;
    const auto local = local_chain(inner);
    ok = p2p::HelloOk{p2p::WIRE_VERSION, local.network,      local.genesis.to_string(), local.height,
                      local.tip.to_string(), local.listen_port, local.pruned, local.first_height, true};
    introducer = inner.introducer;
  }
  if (auto sent = p2p::write_msg_mode(writer->get(), p2p::PeerMsg{ok}, false); !sent) return sent;

  if (introducer) {
    p2p::Peers peers;
    {
      NodeLock lock(*node);
      peers.addrs = node->inner.publishable_peers();
    }
    const size_t count = peers.addrs.size();
    (void)p2p::write_msg_mode(writer->get(), p2p::PeerMsg{std::move(peers)}, false);
    log_debug(fmt::format("introduced {} to {} peer(s), closing", peer_addr, count));
    return {};
  }
  if (shutdown->requested()) return {};
  size_t live = 0;
  {
    NodeLock lock(*node);
    live = node->inner.sessions->len();
  }
  // The pool's length counts outbound sessions too, though just an inbound one can be evicted.
  // When there is no victim, the newcomer is registered all the same.
  if (live >= kEvictAt) evict_synced_inbound(node, key);
  if (shutdown->requested()) return {};

  std::shared_ptr<SessionHandle> session;
  {
    NodeLock lock(*node);
    NodeInner& inner = node->inner;
    // Asked again because the peer may have been removed since the first check. Check and insert
    // share one lock, so no removal can slip between them.
    if (dial && inner.removed_peers.contains(*dial)) {
      log_info(fmt::format("discarded inbound session from removed peer {}", *dial));
      return {};
    }
    if (dial) inner.session_dial_addrs[key] = *dial;
    session = inner.sessions->insert(key, std::move(*writer), false, hello->compact);
    registered = true;
  }
  // Let go only once the session is in the pool, so that the connection is at no moment held by
  // neither.
  registration.reset();

  p2p::Peers peers;
  {
    NodeLock lock(*node);
    peers.addrs = node->inner.publishable_peers();
  }
  (void)session->send(p2p::PeerMsg{std::move(peers)});
  return peer_io_loop(reader, *session, job, peer_addr, hello->height);
}

}  // namespace quintaros::node
