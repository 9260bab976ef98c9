/*
 * Answers the queries about the node's identity, state and supply, each as the JSON text of one
 * result record. The methods that read the node hold its lock until the text is made, so the
 * figures in one answer belong together. Ledger figures come from the durable tip, while peers,
 * mempool and mining figures are read live, so a status answer mixes the two. The banner is made
 * of constants and takes no lock.
 */
#include "node/rpc/queries.h"

#include <fmt/format.h>

#include "consensus/params.h"
#include "node/status_snapshot.h"
#include "rpc/node_results.h"
#include "types/amount.h"
#include "types/json_value.h"

namespace quintaros::node::rpc {

namespace {

namespace results = quintaros::rpc;
using results::RpcError;

// The banner and the status share these constants, so their answers cannot disagree.
constexpr uint64_t kProtocolVersion = 8;
constexpr uint64_t kWireVersion = 6;
constexpr uint64_t kMaxSupplyCoins = 90'000'000;

// Takes digits from the low end and puts each in front: 305 grows as "5", "05", "305". Zero has
// its own case because the loop would leave the text empty.
std::string u128_decimal(consensus::u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Empty text means there is nothing to explain: the node is mining, or a save failed without
// leaving an error text. Reads shared state, so the caller holds the lock.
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

MethodResult method_peers(const types::JsonAny&, NodeState& node) {
  NodeLock lock(node);
  return types::to_json_dump(
      results::PeersResult{.genesis = node.inner.chain.genesis_hash().to_string(), .peers = node.inner.publishable_peers()});
}

MethodResult method_banner(const types::JsonAny&, NodeState&) {
  return types::to_json_dump(results::BannerResult{.coin = "QUINTAROSCOIN",
                                                    .max_supply = fmt::format("{} TAVRO", kMaxSupplyCoins),
                                                    .protocol = kProtocolVersion,
                                                    .tagline = "Money that refuses to snitch."});
}

MethodResult method_status(const types::JsonAny&, NodeState& node) {
  NodeLock lock(node);
  NodeInner& inner = node.inner;
  const consensus::Chain& chain = inner.chain;
  // Figures of the tip come from the last durable save, not from the chain in memory.
  const DurableTip& tip = inner.durable;
  const uint64_t now = inner.now();

  results::StatusResult r;
  if (inner.loading) {
    // During the load the count is of blocks loaded so far: 5 blocks give tip height 4, and 0
    // blocks keep height 0 instead of wrapping below zero. The tip time and the supply flag stay
    // at the record's defaults in this branch.
    r.blocks = inner.load_done;
    r.tip_height = r.blocks > 0 ? r.blocks - 1 : 0;
    // Until the load has named a tip of its own, the durable one stands in.
    r.tip = inner.loading_tip.empty() ? tip.tip : inner.loading_tip;
  } else {
    r.supply_invariant_ok = !tip.supply_error;
    r.blocks = tip.blocks;
    r.tip_height = tip.tip_height;
    r.tip_time = tip.tip_time;
    r.tip = tip.tip;
  }
  // When the store cannot vouch for these counts, both fields keep the record's defaults and the
  // tip's figures are not shown.
  const bool counts_unknown = inner.store.checkpoint_counts_unknown(inner.data_dir);
  if (!counts_unknown) {
    r.kernels = tip.kernels;
    r.tx_count = tip.tx_count;
  }
  r.mining = inner.mining_enabled->load();
  r.peers = r.live_peers = inner.sessions->len();
  r.peer_versions = inner.recent_peer_versions(now);
  r.reachable_nodes = inner.fresh_reachable(now).size();
  // The lower of the two heights wins: a best height of 300 with 250 credited is reported as 250.
  r.best_peer_height = std::min(inner.best_peer_height, inner.credited_peer_height(inner.now()));
  r.blocks_found = inner.blocks_found->load();
  r.burned_fees = tip.burned;
  r.circulating = tip.circulating();
  r.dandelion = true;
  r.difficulty = tip.difficulty;
  r.fork_rewind = inner.fork_rewind.load();
  r.genesis = chain.genesis_hash().to_string();
  r.hashes_total = inner.hash_counter->load();
  // With mining switched off the last measured rate may still be stored, so 0 is reported in its
  // place.
  r.hashrate = r.mining ? inner.hashrate : 0;
  r.known_peers = inner.learned_peers.size();
  r.last_dial_error = inner.last_dial_error;
  r.last_save_error = inner.last_save_error;
  r.loading = inner.loading;
  r.load_total = inner.loading ? inner.load_total : 0;  // 0 until the load has counted its blocks
  r.max_supply = kMaxSupplyCoins;
  r.mempool = inner.mempool.size();
  r.minted = tip.minted;
  r.mining_idle = mining_idle(inner);
  r.mining_threads = inner.mining_threads->load();
  r.network = std::string(types::name(chain.network()));
  r.protocol_version = kProtocolVersion;
  r.prune_height = tip.base_height;
  r.pruned = tip.base_height != 0;
  r.reorg_in_flight = inner.reorg_in_flight->load();
  r.stalled_on_fork = inner.fork_stall_holds(inner.now());
  r.ticker = "TAVRO";
  r.tor_proxy = inner.proxy.has_value() && inner.proxy_in_use->load();
  // Sent as decimal text, since many JSON readers lose exactness in numbers above 2^53.
  r.total_work = u128_decimal(tip.total_work);
  r.utxo_root = tip.utxo_root;
  r.utxos = tip.utxos;
  r.wire_version = kWireVersion;
  return types::to_json_dump(r);
}

// A broken supply invariant is something the node found, not a refusal of the request.
MethodResult method_verify_supply(const types::JsonAny&, NodeState& node) {
  NodeLock lock(node);
  const DurableTip& tip = node.inner.durable;
  if (tip.supply_error) return std::unexpected(RpcError::failed(*tip.supply_error));
  const uint64_t c = tip.circulating();
  // The same amount goes out twice, as formatted text for people and as the plain integer for
  // programs.
  return types::to_json_dump(
      results::VerifySupplyResult{.circulating = types::Amount{c}.to_string(), .circulating_darks = c, .ok = true});
}

MethodResult method_get_utxo_root(const types::JsonAny&, NodeState& node) {
  // One lock covers all three figures, so the root and the kernel sum belong to the block count
  // sent with them.
  NodeLock lock(node);
  const DurableTip& tip = node.inner.durable;
  return types::to_json_dump(
      results::UtxoRootResult{.blocks = tip.blocks, .kernel_sum = tip.kernel_sum, .utxo_root = tip.utxo_root});
}

}  // namespace quintaros::node::rpc
