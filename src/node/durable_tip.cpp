/*
 * Copies the chain's tip figures into a self-contained record, with hashes as text, so the record
 * stays usable after the caller releases the lock.
 */
#include "node/durable_tip.h"

namespace quintaros::node {

DurableTip durable_tip_of(const consensus::Chain& chain) {
  const auto& ledger = chain.ledger();
  DurableTip t;
  t.blocks = chain.block_count();
  // A chain without a tip reports height 0.
  t.tip_height = chain.tip_height().value_or(0);
  t.tip_time = chain.tip_time();
  t.tip = chain.tip_hash().to_string();
  t.total_work = chain.total_work();
  t.difficulty = chain.next_difficulty();
  t.base_height = chain.base_height();
  t.utxos = ledger.utxos.size();
  t.kernels = ledger.kernel_acc.kernel_count;
  t.tx_count = ledger.tx_count;
  t.minted = ledger.minted;
  t.burned = ledger.burned;
  t.utxo_root = chain.utxo_root().to_string();
  t.kernel_sum = types::Hash256(ledger.kernel_acc.kernel_sum).to_string();
  // A failed supply check doesn't stop the record; its text travels with the figures.
  if (auto checked = chain.verify_supply(); !checked) t.supply_error = checked.error().to_string();
  return t;
}

}  // namespace quintaros::node
