// The JSON texts of stored blocks, kept between requests, so that a page of blocks is
// their texts joined rather than every block written again.
//
//   PageTexts page(node.texts, BlockForm::Rpc);
//   { lock; for each block of the page: page.add(stored_block(chain, h), *chain.hash_at(h)); }
//   for (const auto& t : page.finish()) ...            // after the lock: misses written here
//
// A stored block never changes, so its text is written once per form. Entries are keyed
// by height and hash: after a reorganisation the block at a height has another hash, and
// the old text is never found again (it ages out). The cache is bounded by the bytes it
// holds; the least recently used texts go first.
//
// Thread rules: the cache has its own leaf lock, held only to look up and insert; it
// never takes the node-state lock and does no I/O. `PageTexts::add` runs under the
// node-state lock and copies only the blocks it has no text for; `finish` writes those
// without it. Texts are shared immutably and outlive their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "consensus/chain.h"
#include "types/hash256.h"

namespace quintaros::node {

enum class BlockForm : uint8_t {
  Rpc,          // the Block as "get_blocks" writes it: keys ascending at every level
  Peer,         // the Block as a peer's "blocks" message writes it: keys in declared order
  PeerCompact,  // the same after the compact rewrite
  Scan,         // its scan-chunk entries: outputs, then spent commitments (see BlockText)
};

struct BlockText {
  std::string text;
  // Scan: the outputs' entries come before `split`, the spent commitments' after it;
  // each part is its elements comma-joined, empty when there are none.
  size_t split = 0;
  // PeerCompact: the length of the plain text the rewrite was made from.
  size_t plain_bytes = 0;

  std::string_view outputs() const { return std::string_view(text).substr(0, split); }
  std::string_view spent() const { return std::string_view(text).substr(split); }
};
using SharedText = std::shared_ptr<const BlockText>;

// The text of `block` in `form`. Pure; any thread.
BlockText write_block_text(const consensus::Block& block, BlockForm form);

// The stored block at `height`, base_height() <= height <= the last stored block's: the
// one place pages reach stored blocks. Lock held.
const consensus::Block& stored_block(const consensus::Chain& chain, uint64_t height);

class BlockTextCache {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024 * 1024;

  explicit BlockTextCache(size_t capacity_bytes = kDefaultCapacity) : capacity_(capacity_bytes) {}
  BlockTextCache(const BlockTextCache&) = delete;
  BlockTextCache& operator=(const BlockTextCache&) = delete;

  SharedText find(uint64_t height, const types::Hash256& hash, BlockForm form);
  // Keeps `text` (a text larger than the whole capacity is not kept); replaces an entry
  // of the same key.
  void insert(uint64_t height, const types::Hash256& hash, BlockForm form, SharedText text);

  size_t bytes() const;

 private:
  struct Key {
    uint64_t height;
    types::Hash256 hash;
    BlockForm form;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    SharedText text;
  };

  void drop_oldest_locked();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  size_t bytes_ = 0;
};

// The texts of one page of blocks in one form, in the order they were added.
class PageTexts {
 public:
  PageTexts(BlockTextCache& cache, BlockForm form) : cache_(cache), form_(form) {}

  // The block at the page's next place, `hash` its header's hash. Node-state lock held:
  // a cached text is taken, otherwise the block is copied to be written after the lock.
  void add(const consensus::Block& block, const types::Hash256& hash);
  size_t size() const { return slots_.size(); }

  // The texts, the missing ones written now and kept. Without the node-state lock.
  std::vector<SharedText> finish();

 private:
  struct Slot {
    uint64_t height;
    types::Hash256 hash;
    SharedText text;
    std::unique_ptr<const consensus::Block> copy;  // set while `text` is missing
  };
  BlockTextCache& cache_;
  BlockForm form_;
  std::vector<Slot> slots_;
};

}  // namespace quintaros::node
