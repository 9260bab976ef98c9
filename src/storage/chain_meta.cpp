/*
 * Turns the validation record into JSON and back, and reads or replaces it in a data directory.
 * read_meta needs the whole record to parse, whereas peek_meta picks three values out of a JSON
 * object and tolerates the rest. Both give nothing for a missing file as for a malformed one, so
 * callers can't tell these apart.
 */
#include "storage/chain_meta.h"

#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "types/json_any.h"
#include "types/json_partial.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::storage {

constexpr auto describe(std::type_identity<MetaPeek>) {
  return types::record<MetaPeek>("MetaPeek", types::field("validated_tip", &MetaPeek::validated_tip),
                                 types::field("block_count", &MetaPeek::block_count),
                                 types::field("genesis_hash", &MetaPeek::genesis_hash));
}

std::string meta_json(const ChainMeta& meta) { return types::to_json_pretty(meta); }

std::optional<ChainMeta> parse_meta(types::ByteSpan text) {
  auto meta = types::from_json<ChainMeta>(text);
  if (!meta) return std::nullopt;
  return *meta;
}

std::optional<ChainMeta> read_meta(Env& env, const std::filesystem::path& dir) {
  auto bytes = env.read_file(dir / files::kChainMeta);
  if (!bytes) return std::nullopt;
  return parse_meta(*bytes);
}

std::optional<MetaPeek> peek_meta(Env& env, const std::filesystem::path& dir) {
  auto bytes = env.read_file(dir / files::kChainMeta);
  if (!bytes) return std::nullopt;
  auto v = types::JsonAny::read(*bytes);
  if (!v) return std::nullopt;
  const auto peek = types::read_partial<MetaPeek>(*v);
  // A count must read as unsigned: "-0", which a record's reader takes for 0, does not.
  const auto count = v->find("block_count");
  // The two texts are checked through the partial read, the count through the raw value, so a
  // failed field can't pass as its default, such as a count of 0.
  if (!peek.has(&MetaPeek::validated_tip) || !peek.has(&MetaPeek::genesis_hash) || !count || !count->as_uint()) {
    return std::nullopt;
  }
  if (peek.value.validated_tip.empty()) return std::nullopt;
  return peek.value;
}

std::expected<void, StorageError> write_meta(Env& env, const std::filesystem::path& dir, const ChainMeta& meta) {
  const std::string text = meta_json(meta);
  // ChainStore::save calls this last, after the chain file and side files, so an interrupted save
  // leaves the earlier record in place rather than one describing unfinished files.
  if (auto r = atomic_replace(env, dir / files::kChainMeta, types::as_bytes(text), Durability::Synced); !r) {
    return std::unexpected(StorageError::io(r.error(), msg::kWritingMeta));
  }
  return {};
}

}  // namespace quintaros::storage
