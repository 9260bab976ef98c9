// The figures of the chain's tip as the chain file last kept them: what the node reports
// as its current tip ("status", "get_utxo_root", "verify_supply", the heartbeat).
//
// The chain in memory runs ahead of the chain file by the blocks whose save is still
// running (persistence.h), and by the ones whose save failed. A tip reported from it could
// be lost by a kill, so the reports read this record instead: taken from the chain with
// the node-state lock held when a save copies what it writes, and kept as the reported
// one only once that save has ended durable. Taking it costs what one "status" cost
// before (kept roots and sums, no walk of the UTXO set); reading it costs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "consensus/chain.h"

namespace quintaros::node {

struct DurableTip {
  uint64_t blocks = 0;
  uint64_t tip_height = 0;
  uint64_t tip_time = 0;
  std::string tip;
  consensus::u128 total_work = 0;
  uint64_t difficulty = 0;  // the next block's
  uint64_t base_height = 0;
  uint64_t utxos = 0;
  uint64_t kernels = 0;
  uint64_t tx_count = 0;
  uint64_t minted = 0;
  uint64_t burned = 0;
  std::string utxo_root;
  std::string kernel_sum;
  std::optional<std::string> supply_error;  // the supply check's refusal; none when it holds

  uint64_t circulating() const { return minted > burned ? minted - burned : 0; }
};

// The figures of `chain` as it is now; the caller holds the chain's lock.
DurableTip durable_tip_of(const consensus::Chain& chain);

}  // namespace quintaros::node
