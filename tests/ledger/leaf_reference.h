// The UTXO root written out from the hash formats, for tests that check the kept fold
// against it: each leaf hashed from its fields, the leaves folded by merkle_fold.
#pragma once

#include <vector>

#include "crypto/hash.h"
#include "ledger/utxo.h"

namespace quintaros::ledger::utxo::test_support {

inline Hash256 ref_leaf(const types::Bytes32& c, const UtxoEntry& e, bool v3) {
  const auto h = types::le64(e.height);
  const uint8_t cb = e.is_coinbase;
  if (v3) return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v3", {c, e.output_pk, h, std::span(&cb, 1)}));
  return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v2", {c, e.output_pk, h}));
}

inline Hash256 expected_root(const UtxoSet& set, bool v3) {
  std::vector<Hash256> leaves;
  for (const auto& [c, slot] : set.entries()) leaves.push_back(ref_leaf(c, slot.entry, v3));
  return merkle_fold(std::move(leaves));
}

}  // namespace quintaros::ledger::utxo::test_support
