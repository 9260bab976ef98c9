// The validation record "chain-meta.json": what this installation last verified in a
// data directory, so that the next start can trust the chain file instead of replaying
// it. Pretty JSON (two-space indent), all fourteen keys in declared order.
//
// Read rules: network, genesis_hash, block_count, validated_by, validated_tip and
// validated_bytes are required; protocol_version reads as 8 when missing, the pruned
// keys as 0, false and "" (records written before the fingerprints existed still
// parse); unknown keys are skipped; a repeated key does not parse.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/env.h"
#include "storage/storage_error.h"
#include "types/network_id.h"
#include "types/record.h"

namespace quintaros::storage {

// A protocol version that reads as 8 when the key is missing.
struct ProtocolVersion {
  uint32_t value = 8;
  bool operator==(const ProtocolVersion&) const = default;
};

struct ChainMeta {
  types::NetworkId network = types::NetworkId::Devnet;
  std::string genesis_hash;
  uint64_t block_count = 0;
  ProtocolVersion protocol_version;
  std::string validated_by;  // the "install-id" of the validating installation; "" is nobody
  std::string validated_tip;
  uint64_t validated_bytes = 0;  // the chain file's length when validated
  uint64_t first_height = 0;
  bool pruned = false;
  std::string horizon_work;  // decimal; "" when not pruned
  uint64_t validated_horizon_bytes = 0;
  uint64_t validated_headers_bytes = 0;
  std::string validated_horizon_fingerprint;
  std::string validated_headers_fingerprint;

  bool operator==(const ChainMeta&) const = default;
};

constexpr auto describe(std::type_identity<ChainMeta>) {
  using types::defaulted_field;
  using types::field;
  return types::record<ChainMeta>(
      "ChainMeta", field("network", &ChainMeta::network), field("genesis_hash", &ChainMeta::genesis_hash),
      field("block_count", &ChainMeta::block_count),
      defaulted_field("protocol_version", &ChainMeta::protocol_version),
      field("validated_by", &ChainMeta::validated_by), field("validated_tip", &ChainMeta::validated_tip),
      field("validated_bytes", &ChainMeta::validated_bytes), defaulted_field("first_height", &ChainMeta::first_height),
      defaulted_field("pruned", &ChainMeta::pruned), defaulted_field("horizon_work", &ChainMeta::horizon_work),
      defaulted_field("validated_horizon_bytes", &ChainMeta::validated_horizon_bytes),
      defaulted_field("validated_headers_bytes", &ChainMeta::validated_headers_bytes),
      defaulted_field("validated_horizon_fingerprint", &ChainMeta::validated_horizon_fingerprint),
      defaulted_field("validated_headers_fingerprint", &ChainMeta::validated_headers_fingerprint));
}

// The three values a caller may read from a record it does not otherwise interpret.
struct MetaPeek {
  std::string validated_tip;
  uint64_t block_count = 0;
  std::string genesis_hash;
  bool operator==(const MetaPeek&) const = default;
};

// The pretty JSON text of the record (no line end after it).
std::string meta_json(const ChainMeta& meta);
// Parses a record's text under the read rules.
std::optional<ChainMeta> parse_meta(types::ByteSpan text);

// The directory's record; none when it is missing or does not parse. Never fails.
std::optional<ChainMeta> read_meta(Env& env, const std::filesystem::path& dir);

// Any JSON object with a non-empty text "validated_tip", an unsigned "block_count" and a
// text "genesis_hash"; none otherwise or when the file is missing or unreadable.
std::optional<MetaPeek> peek_meta(Env& env, const std::filesystem::path& dir);

// Replaces the record through "chain-meta.json.tmp", fully synchronised before the
// rename and the directory after it.
std::expected<void, StorageError> write_meta(Env& env, const std::filesystem::path& dir, const ChainMeta& meta);

}  // namespace quintaros::storage

template <>
struct quintaros::types::Codec<quintaros::storage::ProtocolVersion> {
  template <class W>
  static void write(W& w, const quintaros::storage::ProtocolVersion& v) { w.write_uint(v.value); }
  template <class R>
  static bool read(R& r, quintaros::storage::ProtocolVersion& v) { return r.read_uint(v.value); }
};
