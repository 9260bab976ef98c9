// New blocks to every session, or to a few dialled peers when there is none.
#include <fmt/format.h>

#include "node/peers/block_relay.h"
#include "node/node_inner.h"
#include "node/peers/peer_link.h"
#include "node/peers/session_pool.h"

namespace quintaros::node {

namespace {

constexpr size_t kFallbackDials = 4;

}  // namespace

// Makes one attempt: a failed dial or handshake returns silently, and `send` runs only after the
// handshake succeeds, on a descriptor that closes with the stream here.
void dial_and_hand_over(const std::string& target, const std::optional<p2p::socks::SocksProxy>& proxy,
                        const p2p::LocalChain& local, const types::Environment& env, std::shared_ptr<Shutdown> shutdown,
                        const std::function<void(int fd)>& send) {
  ShutdownTracker tracker(std::move(shutdown));
  auto dialed = p2p::connect_peer_via(target, kFallbackTimeoutMs, proxy ? &*proxy : nullptr, {env, &tracker});
  if (!dialed) return;
  auto pending = std::move(dialed->pending);
  p2p::PeerStream stream(std::move(dialed->socket));
  if (!p2p::handshake(stream, local)) return;
  send(stream.fd());
}

void NodeInner::announce_block(const consensus::Block& block) {
  if (!workers) return;
  // Captures the shared pointer by value, so the Workers object lives as long as any copy of this
  // callable.
  const auto spawn = [w = workers](std::move_only_function<void()> task) { return w->spawn(std::move(task)); };
  auto live = sessions->all();
  if (!live.empty()) {
    fanout_block(live, block, spawn);
    return;
  }
  if (env == nullptr || !shutdown) return;
  auto targets = dialable_peers();
  // Keeps the front of the list, preserving the order of dialable_peers: ten candidates become the
  // first four.
  if (targets.size() > kFallbackDials) targets.resize(kFallbackDials);
  const auto local = local_chain(*this);
  const auto proxy_copy = socks_proxy(*this);
  for (const auto& t : targets) {
    // Captures copies, since the task may outlast this call and the caller's lock. Only `e` is a
    // bare pointer, so the environment must outlive the task.
    workers->spawn([t, proxy_copy, block, local, e = env, s = shutdown] {
      dial_and_hand_over(t, proxy_copy, local, *e, s,
                         [&](int fd) { (void)p2p::broadcast_block_mode(fd, block, false); });
    });
  }
}

}  // namespace quintaros::node
