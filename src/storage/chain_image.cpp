/*
 * Gathers from a chain what a save has to write. image_view covers every stored block by pointing
 * into the chain, while image_after copies just the blocks beyond a matching saved record. Both
 * start from frame_of, which fills the identifying fields and, for a nonzero base, the rendered
 * side files.
 */
#include "storage/chain_image.h"

#include "storage/pruned_files.h"
#include "types/fatal.h"

namespace quintaros::storage {

using consensus::Chain;

// Three ranges are searched in turn. With first 100, 20 archived hashes and block_count 125,
// heights 100 to 119 come from `archived`, 120 to 124 from `blocks`, and 99 from hash_before_first
// if the base is lower.
std::optional<types::Hash256> ChainImage::hash_at(uint64_t height) const {
  const uint64_t held_from = first + archived.size();
  if (height >= first && height < held_from) return archived[height - first];
  if (height >= held_from && height < block_count) return blocks[height - held_from]->hash();
  // A save compares the recorded tip with this hash before appending, and for a partial image that
  // tip lies just below `first`.
  if (first > base_height && height == first - 1) return hash_before_first;
  return std::nullopt;
}

PrunedFiles pruned_files_of(const Chain& chain) {
  const uint64_t base = chain.base_height();
  if (base == 0 || !chain.horizon() || chain.headers().size() < base) {
    types::fatal("a pruned chain keeps its horizon ledger and a header for every dropped height");
  }
  // The size check above keeps this span in bounds. It covers heights below the base, the prefix
  // that a load fingerprints again.
  const std::span<const consensus::CompactHeader> dropped(chain.headers().data(), base);
  PrunedFiles out;
  out.horizon = horizon_json(chain.network(), *chain.horizon());
  out.headers = headers_jsonl(dropped);
  out.meta.horizon_work = consensus::to_decimal(chain.horizon_work());
  out.meta.validated_horizon_bytes = out.horizon.size();
  out.meta.validated_headers_bytes = out.headers.size();
  out.meta.validated_horizon_fingerprint = horizon_fingerprint(*chain.horizon());
  out.meta.validated_headers_fingerprint = headers_fingerprint(dropped);
  return out;
}

namespace {

ChainImage frame_of(const Chain& chain, uint64_t first) {
  ChainImage image;
  image.network = chain.network();
  image.genesis_hash = chain.genesis_hash();
  image.tip_hash = chain.tip_hash();
  image.base_height = chain.base_height();
  image.block_count = chain.block_count();
  image.first = first;
  if (first > image.base_height) image.hash_before_first = chain.hash_at(first - 1);
  if (image.base_height != 0) image.pruned = pruned_files_of(chain);
  image.archive = chain.archive();
  return image;
}

}  // namespace

ChainImage image_view(const Chain& chain) {
  ChainImage image = frame_of(chain, chain.base_height());
  for (uint64_t h = image.base_height; h < chain.window_base(); ++h) {
    auto hash = chain.hash_at(h);
    if (!hash) types::fatal("a chain keeps a header for every archived height");
    image.archived.push_back(*hash);
  }
  image.blocks.reserve(chain.blocks().size());
  for (const auto& block : chain.blocks()) image.blocks.push_back(&block);
  return image;
}

ChainImage image_after(const Chain& chain, const std::optional<SavedChain>& saved) {
  const uint64_t base = chain.base_height();
  const uint64_t count = chain.block_count();
  uint64_t first = base;
  // A record with no stored block (block_count equal to base) has no tip among them to compare, so
  // the image then starts at the base. With base 0, 105 blocks and a matching record of 100,
  // height 99 is compared and 100 to 104 are copied.
  if (saved && saved->first_height == base && saved->block_count > base && saved->block_count <= count) {
    const auto held = chain.hash_at(saved->block_count - 1);
    if (held && held->to_string() == saved->validated_tip) first = saved->block_count;
  }
  ChainImage image = frame_of(chain, first);
  auto range = chain.stored_range(first, count - first);
  image.archived = std::move(range.archived);
  image.owned = std::move(range.held);
  image.blocks.reserve(image.owned.size());
  // Pointers are taken once `owned` is complete, since growing it would move the blocks. Moving
  // the image keeps them valid.
  for (const auto& block : image.owned) image.blocks.push_back(&block);
  return image;
}

}  // namespace quintaros::storage
