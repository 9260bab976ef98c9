// A chain that starts at a prune horizon: what a pruned data directory or a checkpoint
// snapshot holds instead of the bodies below it.
#include "consensus/chain.h"
#include "consensus/difficulty.h"

namespace quintaros::consensus {

std::expected<Chain, ConsensusError> Chain::from_horizon(types::NetworkId network, PinTable pins,
                                                         std::vector<CompactHeader> headers,
                                                         ledger::LedgerState horizon) {
  auto chain = new_fair(network, std::move(pins));
  if (!chain) return chain;
  // Base 0 with a horizon would be neither a fresh chain nor a pruned one.
  if (headers.empty()) return std::unexpected(ConsensusError::bad_height());
  // hash_at, the difficulty window and the reorganisation bounds index the headers by
  // height, and the pins hold below the horizon as they did when the blocks came in.
  u128 work = 0;
  for (uint64_t h = 0; h < headers.size(); ++h) {
    const CompactHeader& hd = headers[h];
    if (hd.height != h) return std::unexpected(ConsensusError::bad_height());
    if (hd.prev_hash != (h == 0 ? chain->genesis_hash_ : headers[h - 1].hash)) {
      return std::unexpected(ConsensusError::bad_prev());
    }
    if (auto pinned = pinned_hash(chain->pins_, h); pinned && *pinned != hd.hash) {
      return std::unexpected(ConsensusError::pinned_mismatch(h, hd.hash, *pinned));
    }
    work += block_work(hd.difficulty);
  }
  const uint64_t last = headers.size() - 1;
  if (horizon.height != last) {
    return std::unexpected(ConsensusError::horizon_height(horizon.height, last));
  }
  // Maturity and the fork heights come with the state; another network's would apply
  // the wrong rules to the next block.
  const auto fresh = ledger::LedgerState::for_network(network);
  if (horizon.coinbase_maturity != fresh.coinbase_maturity ||
      horizon.binding_fork_height != fresh.binding_fork_height || horizon.v3_fork_height != fresh.v3_fork_height) {
    return std::unexpected(ConsensusError::horizon_network());
  }

  // The state prune_keep leaves: the base past the last dropped block, the horizon's
  // work counted in the total, no undo record reaching below the base.
  chain->base_height_ = headers.size();
  chain->headers_ = std::move(headers);
  chain->total_work_ = work;
  chain->horizon_work_ = work;
  chain->ledger_ = horizon;
  chain->horizon_ = std::move(horizon);
  return chain;
}

}  // namespace quintaros::consensus
