// The node's figures in one record, computed under one hold of the node-state lock so
// that they belong to one state of the node (the daemon's heartbeat reads it). The tip's
// figures are those of the last durable save (durable_tip.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "consensus/params.h"
#include "node/limits.h"
#include "node/node_inner.h"

namespace quintaros::node {

struct StatusSnap {
  consensus::u128 total_work = 0;
  std::string mining_note;
  uint8_t sync = 0;  // 0 in step, 1 behind, 2 fork work (rewind <= 500), 3 deeper fork
  bool sync_flag = false;
  uint64_t sync_blocks = 0;
  uint64_t blocks = 0;
  uint64_t load_total = 0;
  uint64_t known_peers = 0;
  uint64_t mempool = 0;
  uint64_t minted = 0;
  uint64_t burned = 0;
  uint64_t difficulty = 0;
  uint64_t utxos = 0;
  uint64_t hashes_total = 0;
  uint64_t blocks_found = 0;
  uint64_t tip_height = 0;
  uint64_t kernels = 0;
  uint64_t started_at = 0;
  uint64_t behind = 0;
  uint64_t live_peers = 0;
  uint64_t tip_time = 0;
  std::map<std::string, uint64_t> peer_versions;
  uint64_t best_peer_height = 0;
  uint64_t fork_rewind = 0;
  uint64_t hashrate = 0;
  uint64_t mining_threads = 0;
  uint64_t prune_height = 0;
  uint64_t reachable_nodes = 0;
  std::optional<std::string> last_dial_error;
  std::optional<std::string> last_save_error;  // the store's error while the last save failed
  std::optional<std::string> upnp_status;
  std::string tip;
  std::string utxo_root;
  bool mining = false;
  bool supply_ok = false;
  bool counts_known = true;
  bool tor_proxy = false;
  bool dandelion = true;
  bool loading = false;
  bool stalled_on_fork = false;
  bool reorg_in_flight = false;
  bool pruned = false;
};


// The chain's UTXO root with the leaf form of its height.
std::string utxo_root_hex(const consensus::Chain& chain);

// Computes the snapshot; the caller holds the lock.
StatusSnap compute_status_snapshot(NodeInner& inner);

}  // namespace quintaros::node
