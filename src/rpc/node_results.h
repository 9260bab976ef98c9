// The results of the node's RPC queries and of its two methods that change the node:
// each record states its keys once, and the node writes and the clients read it from
// that description.
//
//   "status"         StatusResult         "peers"          PeersResult
//   "banner"         BannerResult         "verify_supply"  VerifySupplyResult
//   "get_utxo_root"  UtxoRootResult       "submit_tx"      SubmitTxResult
//   "mine_one"       MineOneResult
//
// Keys are declared in ascending byte order, the order every result object is written
// in, so the text writer and a generic value give the same bytes. Hashes and roots are
// 64 lowercase hex digits as text; amounts in darks are numbers, "reward" and
// "circulating" the amount's text form ("1.50000000 TAVRO"). A key with a null value is
// an optional member: written as null, read as absent when null or missing. Keys that
// no field names are skipped when read, so a client reads a newer node's result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "types/record.h"

namespace quintaros::rpc {

struct StatusResult {
  uint64_t best_peer_height = 0;
  uint64_t blocks = 0;
  uint64_t blocks_found = 0;
  uint64_t burned_fees = 0;
  uint64_t circulating = 0;
  bool dandelion = true;
  uint64_t difficulty = 0;
  uint64_t fork_rewind = 0;
  std::string genesis;
  uint64_t hashes_total = 0;
  uint64_t hashrate = 0;
  std::optional<uint64_t> kernels;  // null after a checkpoint snapshot bootstrap
  uint64_t known_peers = 0;
  std::optional<std::string> last_dial_error;
  std::optional<std::string> last_save_error;  // the store's error while the last chain save failed
  uint64_t live_peers = 0;
  uint64_t load_total = 0;  // blocks the background load will replay; 0 until counted
  bool loading = false;
  uint64_t max_supply = 0;  // whole coins
  uint64_t mempool = 0;
  bool mining = false;
  std::string mining_idle;
  uint64_t mining_threads = 0;
  uint64_t minted = 0;
  std::string network;
  std::map<std::string, uint64_t> peer_versions;
  uint64_t peers = 0;
  uint64_t protocol_version = 0;
  uint64_t prune_height = 0;
  bool pruned = false;
  uint64_t reachable_nodes = 0;
  bool reorg_in_flight = false;
  bool stalled_on_fork = false;
  bool supply_invariant_ok = false;
  std::string ticker;
  std::string tip;
  uint64_t tip_height = 0;
  uint64_t tip_time = 0;
  bool tor_proxy = false;
  std::string total_work;  // an unsigned 128-bit number in decimal digits
  std::optional<uint64_t> tx_count;  // null after a checkpoint snapshot bootstrap
  std::string utxo_root;
  uint64_t utxos = 0;
  uint64_t wire_version = 0;

  bool operator==(const StatusResult&) const = default;
};

constexpr auto describe(std::type_identity<StatusResult>) {
  using S = StatusResult;
  using types::field;
  return types::record<S>(
      "StatusResult", field("best_peer_height", &S::best_peer_height), field("blocks", &S::blocks),
      field("blocks_found", &S::blocks_found), field("burned_fees", &S::burned_fees),
      field("circulating", &S::circulating), field("dandelion", &S::dandelion), field("difficulty", &S::difficulty),
      field("fork_rewind", &S::fork_rewind), field("genesis", &S::genesis), field("hashes_total", &S::hashes_total),
      field("hashrate", &S::hashrate), field("kernels", &S::kernels), field("known_peers", &S::known_peers),
      field("last_dial_error", &S::last_dial_error), field("last_save_error", &S::last_save_error),
      field("live_peers", &S::live_peers),
      field("load_total", &S::load_total), field("loading", &S::loading), field("max_supply", &S::max_supply), field("mempool", &S::mempool),
      field("mining", &S::mining), field("mining_idle", &S::mining_idle),
      field("mining_threads", &S::mining_threads), field("minted", &S::minted), field("network", &S::network),
      field("peer_versions", &S::peer_versions), field("peers", &S::peers),
      field("protocol_version", &S::protocol_version), field("prune_height", &S::prune_height),
      field("pruned", &S::pruned), field("reachable_nodes", &S::reachable_nodes),
      field("reorg_in_flight", &S::reorg_in_flight), field("stalled_on_fork", &S::stalled_on_fork),
      field("supply_invariant_ok", &S::supply_invariant_ok), field("ticker", &S::ticker), field("tip", &S::tip),
      field("tip_height", &S::tip_height), field("tip_time", &S::tip_time), field("tor_proxy", &S::tor_proxy),
      field("total_work", &S::total_work), field("tx_count", &S::tx_count), field("utxo_root", &S::utxo_root),
      field("utxos", &S::utxos), field("wire_version", &S::wire_version));
}

struct PeersResult {
  std::string genesis;
  std::vector<std::string> peers;  // at most 30 addresses, in the node's order

  bool operator==(const PeersResult&) const = default;
};

constexpr auto describe(std::type_identity<PeersResult>) {
  return types::record<PeersResult>("PeersResult", types::field("genesis", &PeersResult::genesis),
                                    types::field("peers", &PeersResult::peers));
}

struct BannerResult {
  std::string coin;
  std::string max_supply;  // "90000000 TAVRO"
  uint64_t protocol = 0;
  std::string tagline;

  bool operator==(const BannerResult&) const = default;
};

constexpr auto describe(std::type_identity<BannerResult>) {
  using B = BannerResult;
  return types::record<B>("BannerResult", types::field("coin", &B::coin), types::field("max_supply", &B::max_supply),
                          types::field("protocol", &B::protocol), types::field("tagline", &B::tagline));
}

struct VerifySupplyResult {
  std::string circulating;  // the amount's text form
  uint64_t circulating_darks = 0;
  bool ok = true;

  bool operator==(const VerifySupplyResult&) const = default;
};

constexpr auto describe(std::type_identity<VerifySupplyResult>) {
  using V = VerifySupplyResult;
  return types::record<V>("VerifySupplyResult", types::field("circulating", &V::circulating),
                          types::field("circulating_darks", &V::circulating_darks), types::field("ok", &V::ok));
}

struct UtxoRootResult {
  uint64_t blocks = 0;
  std::string kernel_sum;
  std::string utxo_root;

  bool operator==(const UtxoRootResult&) const = default;
};

constexpr auto describe(std::type_identity<UtxoRootResult>) {
  using U = UtxoRootResult;
  return types::record<U>("UtxoRootResult", types::field("blocks", &U::blocks),
                          types::field("kernel_sum", &U::kernel_sum), types::field("utxo_root", &U::utxo_root));
}

// "accepted" is always true: a refusal is an error, never false.
struct SubmitTxResult {
  bool accepted = true;
  std::string txid;

  bool operator==(const SubmitTxResult&) const = default;
};

constexpr auto describe(std::type_identity<SubmitTxResult>) {
  return types::record<SubmitTxResult>("SubmitTxResult", types::field("accepted", &SubmitTxResult::accepted),
                                       types::field("txid", &SubmitTxResult::txid));
}

struct MineOneResult {
  uint64_t difficulty = 0;
  std::string hash;
  uint64_t height = 0;
  std::string reward;  // the amount's text form

  bool operator==(const MineOneResult&) const = default;
};

constexpr auto describe(std::type_identity<MineOneResult>) {
  using M = MineOneResult;
  return types::record<M>("MineOneResult", types::field("difficulty", &M::difficulty), types::field("hash", &M::hash),
                          types::field("height", &M::height), types::field("reward", &M::reward));
}

}  // namespace quintaros::rpc
