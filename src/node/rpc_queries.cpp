// The queries of the node's identity and state.
#include <fmt/format.h>

#include "consensus/params.h"
#include "node/rpc_dispatch.h"
#include "node/status_snapshot.h"
#include "types/amount.h"

namespace quintaros::node::rpc {

namespace {

constexpr uint64_t kProtocolVersion = 8;
constexpr uint64_t kWireVersion = 6;
constexpr uint64_t kMaxSupplyCoins = 90'000'000;

// Gives 0 when burned reaches or exceeds minted, where the unsigned subtraction would wrap: 500
// minted and 20 burned give 480, 20 and 500 give 0.
uint64_t circulating(const consensus::Chain& chain) {
  const auto& l = chain.ledger();
  return l.minted > l.burned ? l.minted - l.burned : 0;
}

// Takes digits from the low end and puts each in front: 507 grows as "7", "07", "507". Zero is
// handled first because the loop would leave it as empty text.
std::string u128_decimal(consensus::u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Empty text means there is no reason to report; that includes SaveFailed when no error text is
// stored.
std::string mining_idle(const NodeInner& inner) {
  switch (inner.mining_state) {
    case MiningState::HoldingOff: return "waiting for network synchronization";
    case MiningState::NoTemplate: return "no template";
    case MiningState::SaveFailed:
      if (inner.last_save_error) return "chain save failed: " + *inner.last_save_error;
      break;
    case MiningState::Mining: break;
  }
  return "";
}

}  // namespace

// Lists what publishable_peers allows, which need not match the known_peers count in
// method_status, taken from learned_peers.
std::expected<nlohmann::json, std::string> method_peers(const nlohmann::json&, NodeState& node) {
  std::lock_guard lock(node.lock);
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& p : node.inner.publishable_peers()) peers.push_back(p);
  return nlohmann::json{{"genesis", node.inner.chain.genesis_hash().to_string()}, {"peers", std::move(peers)}};
}

// Reads no node state and takes no lock, so it answers even while the chain loads. The supply is
// text with its unit here and a bare number in method_status.
std::expected<nlohmann::json, std::string> method_banner(const nlohmann::json&, NodeState&) {
  return nlohmann::json{{"coin", "QUINTAROSCOIN"},
                        {"max_supply", fmt::format("{} TAVRO", kMaxSupplyCoins)},
                        {"protocol", kProtocolVersion},
                        {"tagline", "Money that refuses to snitch."}};
}

// Holds the lock from first read to last, so the chain fields describe one and the same chain.
std::expected<nlohmann::json, std::string> method_status(const nlohmann::json&, NodeState& node) {
  std::lock_guard lock(node.lock);
  NodeInner& inner = node.inner;
  const consensus::Chain& chain = inner.chain;
  const auto& ledger = chain.ledger();
  const uint64_t now = inner.now();
  const auto versions = inner.recent_peer_versions(now);
  const size_t reachable = inner.fresh_reachable(now).size();

  uint64_t blocks = 0, tip_height = 0, tip_time = 0;
  std::string tip;
  bool supply_ok = false;
  // During a load the progress counter stands in for the chain: 250 blocks done give tip height
  // 249, and 0 stays 0 instead of wrapping. tip_time stays 0 and supply_ok false, so a false
  // supply_invariant_ok means "not checked" while loading is true.
  if (inner.loading) {
    blocks = inner.load_done;
    tip_height = blocks > 0 ? blocks - 1 : 0;
    tip = inner.loading_tip.empty() ? chain.tip_hash().to_string() : inner.loading_tip;
  } else {
    // Checked anew on each call once loaded. Only the outcome is kept; method_verify_supply
    // returns the error text.
    supply_ok = chain.verify_supply().has_value();
    blocks = chain.block_count();
    // An empty chain and one holding only height 0 both report 0; the block count tells them
    // apart.
    tip_height = chain.tip_height().value_or(0);
    tip_time = chain.tip_time();
    tip = chain.tip_hash().to_string();
  }
  // When the store cannot vouch for the counts, kernels and tx_count go out as null, so that a
  // caller does not take a partial number for a total.
  const bool counts_unknown = inner.store.checkpoint_counts_unknown(inner.data_dir);
  const uint64_t live = inner.sessions->len();
  const bool mining = inner.mining_enabled->load();

  nlohmann::json peer_versions = nlohmann::json::object();
  for (const auto& [agent, count] : versions) peer_versions[agent] = count;

  nlohmann::json r = nlohmann::json::object();
  // The lower of the two heights wins: a best of 900 with 850 credited reports 850.
  r["best_peer_height"] = std::min(inner.best_peer_height, inner.credited_peer_height(inner.now()));
  r["blocks"] = blocks;
  r["blocks_found"] = inner.blocks_found->load();
  r["burned_fees"] = ledger.burned;
  r["circulating"] = circulating(chain);
  r["dandelion"] = true;
  r["difficulty"] = chain.next_difficulty();
  r["fork_rewind"] = inner.fork_rewind.load();
  r["genesis"] = chain.genesis_hash().to_string();
  r["hashes_total"] = inner.hash_counter->load();
  // The stored rate may outlast the mining, so it is shown only while mining is enabled.
  r["hashrate"] = mining ? inner.hashrate : 0;
  r["kernels"] = counts_unknown ? nlohmann::json(nullptr) : nlohmann::json(ledger.kernel_acc.kernel_count);
  r["known_peers"] = inner.learned_peers.size();
  r["last_dial_error"] = inner.last_dial_error ? nlohmann::json(*inner.last_dial_error) : nlohmann::json(nullptr);
  r["last_save_error"] = inner.last_save_error ? nlohmann::json(*inner.last_save_error) : nlohmann::json(nullptr);
  r["live_peers"] = live;
  r["loading"] = inner.loading;
  r["load_total"] = inner.loading ? inner.load_total : 0;  // 0 until the load has counted its blocks
  r["max_supply"] = kMaxSupplyCoins;
  r["mempool"] = inner.mempool.size();
  r["minted"] = ledger.minted;
  r["mining"] = mining;
  r["mining_idle"] = mining_idle(inner);
  r["mining_threads"] = inner.mining_threads->load();
  r["network"] = std::string(types::name(chain.network()));
  r["peer_versions"] = std::move(peer_versions);
  r["peers"] = live;
  r["protocol_version"] = kProtocolVersion;
  r["prune_height"] = chain.base_height();
  r["pruned"] = chain.base_height() != 0;
  r["reachable_nodes"] = reachable;
  r["reorg_in_flight"] = inner.reorg_in_flight->load();
  r["stalled_on_fork"] = inner.fork_stall_holds(inner.now());
  r["supply_invariant_ok"] = supply_ok;
  r["ticker"] = "TAVRO";
  r["tip"] = tip;
  r["tip_height"] = tip_height;
  r["tip_time"] = tip_time;
  // True only when a proxy is configured and also in use.
  r["tor_proxy"] = inner.proxy.has_value() && inner.proxy_in_use->load();
  // Sent as text because the value is 128 bits wide, more than the JSON library's integers hold.
  r["total_work"] = u128_decimal(chain.total_work());
  r["tx_count"] = counts_unknown ? nlohmann::json(nullptr) : nlohmann::json(ledger.tx_count);
  r["utxo_root"] = utxo_root_hex(chain);
  r["utxos"] = ledger.utxos.size();
  r["wire_version"] = kWireVersion;
  return r;
}

// A failed check becomes an RPC error, not "ok": false, so a result that arrives always has "ok"
// true. The amount is given both formatted and as a number.
std::expected<nlohmann::json, std::string> method_verify_supply(const nlohmann::json&, NodeState& node) {
  std::lock_guard lock(node.lock);
  const auto& chain = node.inner.chain;
  if (auto checked = chain.verify_supply(); !checked) return std::unexpected(checked.error().to_string());
  const uint64_t c = circulating(chain);
  return nlohmann::json{{"circulating", types::Amount{c}.to_string()}, {"circulating_darks", c}, {"ok", true}};
}

// The three values are read under one lock, so the root and the kernel sum belong to the block
// count beside them.
std::expected<nlohmann::json, std::string> method_get_utxo_root(const nlohmann::json&, NodeState& node) {
  std::lock_guard lock(node.lock);
  const auto& chain = node.inner.chain;
  return nlohmann::json{{"blocks", chain.block_count()},
                        {"kernel_sum", types::Hash256(chain.ledger().kernel_acc.kernel_sum).to_string()},
                        {"utxo_root", utxo_root_hex(chain)}};
}

}  // namespace quintaros::node::rpc
