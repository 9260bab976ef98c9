/*
 * Turns a ledger state and a run of compact headers into text and back, and hashes each for
 * comparison. Both readers stop at the first bad entry with a Corrupt error, so a caller gets a
 * complete result or none. The horizon's writer and reader go through the same HorizonFile record,
 * which keeps the two directions in step. The fingerprints are computed from the values in memory,
 * not from the text, so spacing in a file does not affect them.
 */
#include "storage/pruned_files.h"

#include <algorithm>

#include "crypto/hash.h"
#include "ledger/state_fingerprint.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::storage {

namespace {

// The length is checked before the copy because the destination is fixed: 64 digits give the 32
// bytes it holds, while 66 digits would write past its end.
std::optional<types::Bytes32> hex32(std::string_view text) {
  auto bytes = types::from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  types::Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string horizon_json(types::NetworkId network, const ledger::LedgerState& state) {
  HorizonFile file;
  file.network = network;
  file.height = state.height;
  file.minted = state.minted;
  file.burned = state.burned;
  file.kernel_sum = types::to_hex(state.kernel_acc.kernel_sum);
  file.tx_count = state.tx_count;
  file.kernel_count = state.kernel_acc.kernel_count;
  file.utxos.reserve(state.utxos.size());
  // The set's map is ordered by commitment already.
  for (const auto& [commit, slot] : state.utxos.entries()) {
    file.utxos.push_back({types::to_hex(commit), types::to_hex(slot.entry.output_pk), slot.entry.height, slot.entry.is_coinbase});
  }
  return types::to_json_string(file);
}

std::expected<ledger::LedgerState, StorageError> parse_horizon(types::ByteSpan text, types::NetworkId network) {
  auto file = types::from_json<HorizonFile>(text);
  if (!file) return std::unexpected(StorageError::corrupt(msg::horizon_unreadable(file.error().to_string())));
  if (file->network != network) {
    return std::unexpected(StorageError::corrupt(msg::horizon_network(types::name(file->network), types::name(network))));
  }
  // Starts from the network's own state, so whatever the file does not carry keeps the value
  // for_network gives it.
  auto state = ledger::LedgerState::for_network(network);
  state.height = file->height;
  state.minted = file->minted;
  state.burned = file->burned;
  state.tx_count = file->tx_count;
  auto sum = hex32(file->kernel_sum);
  if (!sum) return std::unexpected(StorageError::corrupt(std::string(msg::kHorizonKernelSum)));
  state.kernel_acc.kernel_sum = *sum;
  state.kernel_acc.kernel_count = file->kernel_count;
  state.utxos.set_leaf_v2(state.leaf_v3_at(state.height));
  for (const auto& u : file->utxos) {
    auto commit = hex32(u.commit);
    auto key = hex32(u.output_pk);
    if (!commit || !key) return std::unexpected(StorageError::corrupt(std::string(msg::kHorizonUtxoHex)));
    if (!state.utxos.insert(*commit, ledger::UtxoEntry{*key, u.height, u.coinbase})) {
      return std::unexpected(StorageError::corrupt(msg::horizon_repeated_commitment(u.commit)));
    }
  }
  return state;
}

std::string headers_jsonl(std::span<const consensus::CompactHeader> headers) {
  std::string out;
  for (const auto& h : headers) {
    types::append_json(out, h);
    out += '\n';
  }
  return out;
}

std::expected<std::vector<consensus::CompactHeader>, StorageError> parse_headers(types::ByteSpan text) {
  std::vector<consensus::CompactHeader> out;
  size_t pos = 0;
  for (uint64_t line = 1; pos < text.size(); ++line) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n') ++end;
    const types::ByteSpan content = text.subspan(pos, end - pos);
    pos = end < text.size() ? end + 1 : end;
    // all_of is true for an empty range, so an empty line is skipped like one of blanks, and a
    // lone carriage return counts as blank.
    if (std::all_of(content.begin(), content.end(), [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; })) {
      continue;
    }
    auto header = types::from_json<consensus::CompactHeader>(content);
    if (!header) {
      return std::unexpected(StorageError::corrupt(msg::headers_line(line, header.error().to_string())));
    }
    out.push_back(*header);
  }
  return out;
}

std::string horizon_fingerprint(const ledger::LedgerState& state) {
  return ledger::state_fingerprint::state_fingerprint(state).to_string();
}

std::string headers_fingerprint(std::span<const consensus::CompactHeader> headers) {
  std::vector<crypto::Digest> digests;
  digests.reserve(headers.size());
  for (const auto& h : headers) {
    const auto height = types::le64(h.height);
    const auto timestamp = types::le64(h.timestamp);
    const auto difficulty = types::le64(h.difficulty);
    digests.push_back(crypto::hash_multi("quintaros:local-compact-header:v1",
                                         {height, h.hash.bytes, h.prev_hash.bytes, timestamp, difficulty}));
  }
  // The parts are views into digests, so they are made once the loop has finished adding to it,
  // and digests must outlive the hash below.
  std::vector<std::span<const uint8_t>> parts(digests.begin(), digests.end());
  return types::to_hex(crypto::hash_multi("quintaros:local-compact-headers:v1", parts));
}

}  // namespace quintaros::storage
