// The side files of a pruned data directory, which stand in for the block bodies that
// pruning dropped:
//   "utxo-horizon.json"  the ledger state after the last dropped block (compact JSON)
//   "headers.jsonl"      one compact header per line for heights 0 .. base - 1
// and the fingerprints the validation record keeps of them, so that a load recognises
// side files this installation wrote.
//
// Horizon layout, keys in this order: "v" 1, "network", "height" (of the last dropped
// block), "minted", "burned", "kernel_sum" (64 hex digits), "tx_count", "kernel_count",
// "utxos": [{"commit", "output_pk" (hex), "height", "coinbase"}] ascending by commitment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block_header.h"
#include "ledger/ledger_state.h"
#include "storage/storage_error.h"
#include "types/bytes.h"
#include "types/network_id.h"
#include "types/record.h"

namespace quintaros::storage {

struct HorizonUtxo {
  std::string commit;
  std::string output_pk;
  uint64_t height = 0;
  bool coinbase = false;
  bool operator==(const HorizonUtxo&) const = default;
};

struct HorizonFile {
  uint32_t v = 1;
  types::NetworkId network = types::NetworkId::Devnet;
  uint64_t height = 0;
  uint64_t minted = 0;
  uint64_t burned = 0;
  std::string kernel_sum;
  uint64_t tx_count = 0;
  uint64_t kernel_count = 0;
  std::vector<HorizonUtxo> utxos;
  bool operator==(const HorizonFile&) const = default;
};

constexpr auto describe(std::type_identity<HorizonUtxo>) {
  using types::field;
  return types::record<HorizonUtxo>("HorizonUtxo", field("commit", &HorizonUtxo::commit),
                                    field("output_pk", &HorizonUtxo::output_pk), field("height", &HorizonUtxo::height),
                                    field("coinbase", &HorizonUtxo::coinbase));
}

constexpr auto describe(std::type_identity<HorizonFile>) {
  using types::field;
  return types::record<HorizonFile>(
      "HorizonFile", field("v", &HorizonFile::v), field("network", &HorizonFile::network),
      field("height", &HorizonFile::height), field("minted", &HorizonFile::minted),
      field("burned", &HorizonFile::burned), field("kernel_sum", &HorizonFile::kernel_sum),
      field("tx_count", &HorizonFile::tx_count), field("kernel_count", &HorizonFile::kernel_count),
      field("utxos", &HorizonFile::utxos));
}

// The horizon file's text for a ledger state.
std::string horizon_json(types::NetworkId network, const ledger::LedgerState& state);
// The ledger state a horizon file describes. Corrupt when the text does not parse, names
// another network, holds a value that is not hex of 32 bytes or repeats a commitment.
std::expected<ledger::LedgerState, StorageError> parse_horizon(types::ByteSpan text, types::NetworkId network);

// One compact header per line, each followed by "\n".
std::string headers_jsonl(std::span<const consensus::CompactHeader> headers);
// Every header line in order; blank lines skipped. Corrupt at the first that does not
// parse ("headers.jsonl line {}: {}", lines counted from 1).
std::expected<std::vector<consensus::CompactHeader>, StorageError> parse_headers(types::ByteSpan text);

// Hex of the ledger's state fingerprint.
std::string horizon_fingerprint(const ledger::LedgerState& state);
// Hex of hash_multi("quintaros:local-compact-headers:v1", one digest per header), each
// hash_multi("quintaros:local-compact-header:v1"; height 8 LE, hash, prev_hash,
// timestamp 8 LE, difficulty 8 LE).
std::string headers_fingerprint(std::span<const consensus::CompactHeader> headers);

}  // namespace quintaros::storage
