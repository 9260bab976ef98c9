// What saving a chain writes, apart from the chain: taken while the chain's owner holds
// it, written later by ChainStore::save without it, so that a node keeps its state lock
// only for the copy and never through the disk's syncs.
//
// An image holds the stored blocks from height `first` up: every
// stored block (first == base_height), or only those after the ones the directory's
// record already holds (ChainStore::saved_chain, image_after). A save that finds the
// directory no longer holding those earlier blocks refuses a partial image; the next
// image, taken against the record as it then is, holds what is needed.
//
// Lifetimes: a view (image_view) points into its chain and lives only while the chain is
// unchanged; an owned image (image_after) holds copies and may cross threads. Images are
// moved, never copied, since `blocks` may point into `owned`. Bodies that only the
// chain's archive holds are named by hash and read by the save, outside any lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "storage/chain_meta.h"
#include "types/hash256.h"
#include "types/network_id.h"

namespace quintaros::storage {

// The side files of a pruned chain, rendered, and the record's fields that describe them.
struct PrunedFiles {
  std::string horizon;  // "utxo-horizon.json"
  std::string headers;  // "headers.jsonl"
  ChainMeta meta;       // only the horizon and headers fields are set
};

// What a directory's record says this installation saved, while the chain file still
// has the recorded length: appending after it is what the next save does.
struct SavedChain {
  uint64_t first_height = 0;
  uint64_t block_count = 0;
  std::string validated_tip;
};

struct ChainImage {
  ChainImage() = default;
  ChainImage(ChainImage&&) = default;
  ChainImage& operator=(ChainImage&&) = default;
  ChainImage(const ChainImage&) = delete;
  ChainImage& operator=(const ChainImage&) = delete;

  types::NetworkId network = types::NetworkId::Devnet;
  types::Hash256 genesis_hash{};
  types::Hash256 tip_hash{};
  uint64_t base_height = 0;
  uint64_t block_count = 0;
  uint64_t first = 0;
  // The hash of the block at first - 1, when first > base_height.
  std::optional<types::Hash256> hash_before_first;
  // The chain's archive (none on a chain built in memory), whose index a save of its own
  // file keeps up to date.
  std::shared_ptr<consensus::BlockArchive> archive;
  // Heights [first, first + archived.size()): bodies read back from the archive.
  std::vector<types::Hash256> archived;
  // Heights [first + archived.size(), block_count), in order.
  std::vector<const consensus::Block*> blocks;
  std::vector<consensus::Block> owned;
  // Set when base_height > 0.
  std::optional<PrunedFiles> pruned;

  // The hash of the stored block at `height` when the image knows it.
  std::optional<types::Hash256> hash_at(uint64_t height) const;
};

// The side files of `chain` (base height above 0; a broken invariant otherwise).
PrunedFiles pruned_files_of(const consensus::Chain& chain);

// The whole of `chain`, read in place.
ChainImage image_view(const consensus::Chain& chain);

// A copy of what a save of `chain` needs beside `saved`: the blocks after it when
// `chain` extends it at the same base, else every stored block.
ChainImage image_after(const consensus::Chain& chain, const std::optional<SavedChain>& saved);

}  // namespace quintaros::storage
