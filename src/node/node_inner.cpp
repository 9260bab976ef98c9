#include "node/node_inner.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "node/log_targets.h"
#include "storage/file_ops.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

constexpr std::string_view kPeersFile = "peers.json";
constexpr size_t kMaxPeersInFile = 128;
constexpr size_t kMaxPublishable = 30;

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
  return store.save(data_dir, chain);
}

void NodeInner::persist_peers(const std::filesystem::path& dir) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& addr : learned_peers) {
    if (list.size() == kMaxPeersInFile) break;
    list.push_back(addr);
  }
  const std::string text = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Only renamed: the peer list is advisory and rebuilt from the network.
  (void)storage::atomic_replace(storage::Env::posix(), dir / kPeersFile, quintaros::as_bytes(text),
                                storage::Durability::Renamed);
}

std::map<std::string, uint64_t> NodeInner::recent_peer_versions(uint64_t t) {
  std::map<std::string, uint64_t> counts;
  for (auto it = peer_agent_seen.begin(); it != peer_agent_seen.end();) {
    if (since(t, it->second) > timings.agent_recent_seconds) {
      peer_agents.erase(it->first);
      it = peer_agent_seen.erase(it);
      continue;
    }
    if (auto agent = peer_agents.find(it->first); agent != peer_agents.end()) ++counts[agent->second];
    ++it;
  }
  return counts;
}

std::vector<std::string> NodeInner::fresh_reachable(uint64_t t) const {
  std::vector<std::string> out;
  for (const auto& [addr, when] : reachable)
    if (since(t, when) < timings.reachable_fresh_seconds) out.push_back(addr);
  return out;
}

std::vector<std::string> NodeInner::publishable_peers() const {
  // The directory-address filter comes with the peer book; until then nothing is
  // vouched for, so nothing is published.
  std::vector<std::string> out;
  out.reserve(kMaxPublishable);
  return out;
}

void NodeInner::announce_block(const consensus::Block&) {
  // No peer plane yet: no session to relay to and no fallback dial.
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

std::vector<std::string> load_known_peers(const std::filesystem::path& dir) {
  auto bytes = storage::Env::posix().read_file(dir / kPeersFile);
  if (!bytes) return {};
  const auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : parsed) {
    if (out.size() == kMaxPeersInFile) break;
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace quintaros::node
