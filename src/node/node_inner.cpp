#include "node/node_inner.h"

#include <algorithm>

#include "node/log_targets.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void NodeInner::bump_tip() {
  const uint64_t next = chain.next_height();
  const uint64_t v3 = chain.v3_fork_height();
  if (next >= v3 && !v3_active) {
    std::vector<std::string> below;
    for (const auto& [txid, tx] : mempool.txs())
      if (!chain.relay_fee_ok(tx)) below.push_back(txid);
    const size_t dropped = mempool.drop_ids(below);
    log_event(LogLevel::Info, kRuntimeTarget, fmt::format("relay floor active: dropped {} mempool tx(s) below it", dropped));
  }
  v3_active = next >= v3;
  tip_counter->fetch_add(1);
  stalled_on_fork.exchange(false);
  fork_rewind.exchange(0);
  tip_changed_at = now();
  tip_signal->raise();
}

std::expected<void, storage::StorageError> NodeInner::persist() {
  if (prune) {
    auto dropped = chain.prune_keep(*prune);
    if (!dropped) {
      log_event(LogLevel::Warn, kRuntimeTarget, fmt::format("prune failed: {}", dropped.error().to_string()));
    } else if (*dropped > 0) {
      log_event(LogLevel::Info, kRuntimeTarget, fmt::format("pruned {} old block bodies (keeping {})", *dropped, *prune));
    }
  }
  auto saved = store.save(data_dir, chain);
  if (!saved) {
    log_event(LogLevel::Error, kRuntimeTarget, fmt::format("persist: {}", saved.error().message));
    last_save_error = saved.error().message;
  } else {
    last_save_error.reset();
  }
  return saved;
}

std::pair<bool, uint64_t> catchup_behind(const NodeInner& inner, uint64_t now) {
  if (inner.stalled_on_fork.load()) return {true, 1};
  if (inner.reorg_in_flight->load()) return {true, 1};
  if (inner.network == types::NetworkId::Devnet && inner.sessions->len() == 0) return {false, 0};
  const uint64_t tip = inner.tip_height_or_zero();
  if (inner.best_peer_seen != 0 && since(now, inner.best_peer_seen) <= inner.timings.peer_fresh_seconds) {
    if (tip < inner.best_peer_height) return {true, inner.best_peer_height - tip};
    return {false, 0};
  }
  if (inner.chain.headers().empty() && inner.chain.blocks().empty() && inner.chain.base_height() == 0) return {false, 1};
  return {since(now, inner.tip_changed_at) <= inner.timings.tip_hold_seconds, 1};
}

void note_peer_height(NodeState& node, uint64_t height) {
  std::lock_guard lock(node.lock);
  NodeInner& inner = node.inner;
  const uint64_t now = inner.now();
  if (since(now, inner.best_peer_seen) > inner.timings.peer_fresh_seconds) inner.best_peer_height = 0;
  const uint64_t tip = inner.tip_height_or_zero();
  if (height > inner.best_peer_height) {
    if (inner.best_peer_height <= tip && height > tip) inner.tip_changed_at = now;
    inner.best_peer_height = height;
    inner.best_peer_seen = now;
  } else if (height == inner.best_peer_height) {
    inner.best_peer_seen = now;
  }
}

void apply_clock_jump(NodeInner& inner, uint64_t now) {
  if (inner.chain_has_content()) {
    log_event(LogLevel::Info, kRuntimeTarget, "wall clock jumped \u2014 holding mining until a peer confirms the tip");
    inner.tip_counter->fetch_add(1);
    inner.best_peer_height = 0;
    inner.best_peer_seen = 0;
    inner.tip_changed_at = now;
  }
  inner.last_clock_tick = now;
}

}  // namespace quintaros::node
