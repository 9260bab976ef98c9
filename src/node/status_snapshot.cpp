/*
 * Copies the node's state into one flat record for readers that must not touch the state
 * themselves. Tip figures come from the durable record, activity figures from live counters and
 * peer queries. While the chain is loading, the progress of the load stands in for the tip, and
 * the sync fields keep their defaults.
 */
#include "node/status_snapshot.h"

namespace quintaros::node {

std::string utxo_root_hex(const consensus::Chain& chain) { return chain.utxo_root().to_string(); }

StatusSnap compute_status_snapshot(NodeInner& inner) {
  // Figures of the tip come from the last durable save, not from the chain in memory.
  const DurableTip& tip = inner.durable;
  StatusSnap s;
  s.total_work = tip.total_work;
  s.mining = inner.mining_enabled->load();
  if (s.mining) {
    switch (inner.mining_state) {
      case MiningState::HoldingOff: s.mining_note = "waiting to catch up with the network"; break;
      case MiningState::NoTemplate: s.mining_note = "the chain will not give this node a block template"; break;
      // Without a stored error the note stays empty, although mining is on.
      case MiningState::SaveFailed:
        if (inner.last_save_error) s.mining_note = "chain save failed: " + *inner.last_save_error;
        break;
      case MiningState::Mining: break;
    }
  }
  s.last_save_error = inner.last_save_error;
  s.loading = inner.loading;
  s.reorg_in_flight = inner.reorg_in_flight->load();
  s.stalled_on_fork = inner.fork_stall_holds(inner.now());
  s.fork_rewind = inner.fork_rewind.load();
  if (!s.loading) {
    const auto [behind, gap] = catchup_behind(inner, inner.now());
    if (s.reorg_in_flight || s.stalled_on_fork) {
      // Fork work takes precedence over being behind. A rewind equal to kReorgWindow still counts
      // as 2, and one block more makes it 3.
      s.sync = s.fork_rewind > kReorgWindow ? 3 : 2;
      // For a deeper fork the flag is always set; for state 2 it tells a running reorganisation
      // from a mere stall.
      s.sync_flag = s.sync == 3 ? true : s.reorg_in_flight;
      s.sync_blocks = s.fork_rewind;
    } else {
      // A gap can exist without the node counting as behind: with gap 4 and behind false, the flag
      // is true and sync_blocks is 4, but sync and s.behind stay 0.
      s.sync_flag = gap != 0;
      s.sync = behind && gap != 0 ? 1 : 0;
      s.sync_blocks = gap;
    }
    s.behind = behind ? gap : 0;
    s.blocks = tip.blocks;
    s.tip_height = tip.tip_height;
    s.tip_time = tip.tip_time;
    s.tip = tip.tip;
    s.supply_ok = !tip.supply_error;
  } else {
    s.blocks = inner.load_done;
    // Heights start at 0, so 120 loaded blocks put the tip at 119. The test keeps the unsigned
    // subtraction from wrapping before the first block.
    s.tip_height = inner.load_done > 0 ? inner.load_done - 1 : 0;
    s.tip = inner.loading_tip;
  }
  s.load_total = inner.load_total;
  s.known_peers = inner.learned_peers.size();
  s.mempool = inner.mempool.size();
  s.minted = tip.minted;
  s.burned = tip.burned;
  s.difficulty = tip.difficulty;
  s.utxos = tip.utxos;
  s.hashes_total = inner.hash_counter->load();
  s.blocks_found = inner.blocks_found->load();
  s.kernels = tip.kernels;
  s.started_at = inner.started_at;
  s.live_peers = inner.sessions->len();
  s.peer_versions = inner.recent_peer_versions(inner.now());
  // A reported height counts no further than the credited one: 900 reported with 850 credited
  // shows 850.
  s.best_peer_height = std::min(inner.best_peer_height, inner.credited_peer_height(inner.now()));
  s.hashrate = s.mining ? inner.hashrate : 0;
  s.mining_threads = inner.mining_threads->load();
  s.prune_height = tip.base_height;
  s.reachable_nodes = inner.fresh_reachable(inner.now()).size();
  s.last_dial_error = inner.last_dial_error;
  s.upnp_status = inner.upnp_status;
  s.utxo_root = tip.utxo_root;
  s.counts_known = !inner.store.checkpoint_counts_unknown(inner.data_dir);
  s.tor_proxy = inner.proxy.has_value() && inner.proxy_in_use->load();
  s.pruned = tip.base_height != 0;
  return s;
}

}  // namespace quintaros::node
