/*
 * Hashes each unspent output on its own, then the list of those digests, and binds that list, the
 * UTXO root and the ledger's totals into one tagged hash.
 */
#include "ledger/state_fingerprint.h"

#include <vector>

#include "crypto/hash.h"
#include "ledger/ledger_state.h"

namespace quintaros::ledger::state_fingerprint {

types::Hash256 state_fingerprint(const LedgerState& L) {
  std::vector<crypto::Digest> per_output;
  per_output.reserve(L.utxos.size());
  // The list hash depends on the order in which entries() yields the outputs.
  for (const auto& [commitment, slot] : L.utxos.entries()) {
    const uint8_t coinbase = slot.entry.is_coinbase ? 1 : 0;
    per_output.push_back(crypto::hash_multi("quintaros:local-chainstate-utxo:v1",
                                            {commitment, slot.entry.output_pk, types::le64(slot.entry.height),
                                             std::span<const uint8_t>(&coinbase, 1)}));
  }
  // These spans point into per_output, which must stay unchanged until the list is hashed.
  std::vector<std::span<const uint8_t>> parts(per_output.begin(), per_output.end());
  const auto list = crypto::hash_multi("quintaros:local-chainstate-utxos:v1", parts);
  const auto root = L.utxos.root_with(false);
  // The two fork heights are not hashed.
  return types::Hash256(crypto::hash_multi(
      "quintaros:local-chainstate-fingerprint:v1",
      {types::le64(L.height), root.bytes, list, L.kernel_acc.kernel_sum, types::le64(L.kernel_acc.kernel_count), types::le64(L.minted),
       types::le64(L.burned), types::le64(L.tx_count), types::le64(L.coinbase_maturity)}));
}

}  // namespace quintaros::ledger::state_fingerprint
