/*
 * Flattens a block, a compact header or a transaction output into the record a chain-data reply
 * carries, copying numbers as they are and turning hashes, keys and payloads into text.
 */
#include "rpc/chain_results.h"

#include "types/bytes.h"

namespace quintaros::rpc {

HeaderSummary HeaderSummary::of(const consensus::Block& b) {
  const auto& h = b.header;
  // Initializers must follow the members' declaration order, which is also the key order; swapping
  // two does not compile.
  return {.difficulty = h.difficulty,
          .hash = b.hash().to_string(),
          .height = h.height,
          .inputs = b.body.inputs.size(),
          .kernels = b.body.kernels.size(),
          .outputs = b.body.outputs.size(),
          .prev_hash = h.prev_hash.to_string(),
          .reward = h.reward_darks,
          .time = h.timestamp_unix,
          .utxo_root = types::to_hex(h.utxo_root)};
}

HeaderSummary HeaderSummary::of(const consensus::CompactHeader& c) {
  // Members not assigned below stay empty optionals, so omitted_when drops their keys; assigning 0
  // would write them.
  HeaderSummary s;
  s.difficulty = c.difficulty;
  s.hash = c.hash.to_string();
  s.height = c.height;
  s.prev_hash = c.prev_hash.to_string();
  s.time = c.timestamp;
  return s;
}

ScanOutput ScanOutput::of(const crypto::Output& o, uint64_t height, uint64_t timestamp) {
  // Any feature other than Coinbase gives false.
  return {.coinbase = o.features == crypto::OutputFeature::Coinbase,
          .commit = types::to_hex(o.commit.bytes),
          .ephemeral_pk = types::to_hex(o.ephemeral_pk),
          .height = height,
          .output_pk = types::to_hex(o.output_pk),
          .payload = types::to_hex(o.payload),
          .timestamp = timestamp,
          .view_tag = o.view_tag};
}

}  // namespace quintaros::rpc
