/*
 * Picks a session to drop when inbound room runs short, and dials peers back to test them. An
 * eviction copies each session's height, key and direction under the node lock, chooses from the
 * copy with the lock released, then looks the key up again, since that session may have ended
 * meanwhile. A probe holds the lock just to read the local chain and to record a success, not
 * while it dials or runs the hello.
 */
#include "node/peers/dial_back.h"

#include <fmt/format.h>

#include <algorithm>

#include "node/log_targets.h"
#include "node/peers/peer_link.h"
#include "node/peers/session_pool.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

// With a tip of 100, a peer at 92 still counts as caught up and one at 91 does not.
constexpr uint64_t kCaughtUpMargin = 8;
constexpr uint64_t kProbeConnectMs = 5'000;
constexpr auto kProbeIo = std::chrono::seconds(8);

// Sticks at UINT64_MAX instead of wrapping, so a huge height claimed in a hello cannot come out
// below the tip.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::optional<EvictionCandidate> pick_eviction_victim(std::vector<EvictionCandidate> candidates,
                                                      const std::string& new_key, uint64_t tip) {
  std::erase_if(candidates, [&](const EvictionCandidate& c) {
    return c.outbound || c.key == new_key || (c.height && sat_add(*c.height, kCaughtUpMargin) < tip);
  });
  if (candidates.empty()) return std::nullopt;
  // With a tip of 100, heights 100, unknown and 105 sort as unknown, 105, 100.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.height.value_or(UINT64_MAX) > b.height.value_or(UINT64_MAX);
  });
  return candidates.front();
}

void evict_synced_inbound(const NodeRef& node, const std::string& new_key) {
  std::vector<EvictionCandidate> candidates;
  uint64_t tip = 0;
  {
    NodeLock lock(*node);
    const NodeInner& inner = node->inner;
    tip = inner.tip_height_or_zero();
    for (const auto& s : inner.sessions->all()) {
      std::optional<uint64_t> h;
      if (auto it = inner.session_heights.find(s->key()); it != inner.session_heights.end()) h = it->second;
      candidates.push_back({h, s->key(), s->outbound()});
    }
  }
  auto victim = pick_eviction_victim(std::move(candidates), new_key, tip);
  if (!victim) return;
  // The shared handle outlives the lock, so the disconnect runs without it.
  std::shared_ptr<SessionHandle> handle;
  {
    NodeLock lock(*node);
    handle = node->inner.sessions->find(victim->key);
  }
  if (!handle) return;
  types::log_event(types::LogLevel::Info, kRuntimeTarget,
            fmt::format("evicted {} (caught up) to make room for a new inbound", victim->key));
  handle->disconnect();
}

void probe_listen_addr(const std::string& addr, const ThreadJob& job) {
  const NodeRef& node = job.node;
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  if (shutdown->requested()) return;
  const auto proxy = socks_proxy(job.proxy);
  const types::Environment* env = job.env;
  if (env == nullptr) return;
  ShutdownTracker tracker(shutdown);
  auto dialed = p2p::connect_peer_via(addr, kProbeConnectMs, proxy ? &*proxy : nullptr, {*env, &tracker});
  if (!dialed) return;
  (void)net::set_read_timeout(dialed->socket.get(), kProbeIo);
  (void)net::set_write_timeout(dialed->socket.get(), kProbeIo);
  p2p::LocalChain local;
  {
    NodeLock lock(*node);
    local = local_chain(node->inner);
  }
  // Ends the probe before the hello, so the address is recorded neither reachable nor confirmed.
  if (is_self_connection(dialed->socket.get(), local.listen_port)) return;
  auto pending = std::move(dialed->pending);
  p2p::PeerStream stream(std::move(dialed->socket));
  if (!p2p::handshake(stream, local)) return;
  {
    NodeLock lock(*node);
    node->inner.note_reachable(addr, node->inner.now());
    node->inner.mark_confirmed(addr);
  }
  types::log_event(types::LogLevel::Debug, kRuntimeTarget, fmt::format("dial-back to {} answered: reachable", addr));
}

}  // namespace quintaros::node
