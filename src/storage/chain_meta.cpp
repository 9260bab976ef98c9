#include "storage/chain_meta.h"

#include <nlohmann/json.hpp>

#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::storage {

std::string meta_json(const ChainMeta& meta) { return types::to_json_pretty(meta); }

std::optional<ChainMeta> parse_meta(ByteSpan text) {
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
  auto v = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto tip = v.find("validated_tip");
  auto count = v.find("block_count");
  auto genesis = v.find("genesis_hash");
  if (tip == v.end() || !tip->is_string() || count == v.end() || !count->is_number_unsigned() ||
      genesis == v.end() || !genesis->is_string()) {
    return std::nullopt;
  }
  MetaPeek peek{tip->get<std::string>(), count->get<uint64_t>(), genesis->get<std::string>()};
  if (peek.validated_tip.empty()) return std::nullopt;
  return peek;
}

std::expected<void, StorageError> write_meta(Env& env, const std::filesystem::path& dir, const ChainMeta& meta) {
  const std::string text = meta_json(meta);
  if (auto r = atomic_replace(env, dir / files::kChainMeta, as_bytes(text), Durability::Synced); !r) {
    return std::unexpected(StorageError::io(r.error(), msg::kWritingMeta));
  }
  return {};
}

}  // namespace quintaros::storage
