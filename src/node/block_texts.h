// The JSON texts of stored blocks, kept between requests, so that a page of blocks is
// their texts joined rather than every block written again.
//
//   PageTexts page(node.texts, BlockForm::Rpc, rule);
//   { lock; page.take(chain, from); }                 // kept texts, copies, archived hashes
//   auto texts = page.finish();                        // after the lock: reads, cut, misses written
//
// A stored block never changes, so its text is written once per form. Entries are keyed
// by height and hash: after a reorganisation the block at a height has another hash, and
// the old text is never found again (it ages out). The cache is bounded by the bytes it
// holds; the least recently used texts go first.
//
// Thread rules: the cache has its own leaf lock, held only to look up and insert; it
// never takes the node-state lock and does no I/O. `PageTexts::add` runs under the
// node-state lock and copies only the blocks it has no text for; bodies only the chain's
// archive holds are named by hash and read by `finish`, without the lock, one read per
// run of them. `finish` also writes the missing texts. Texts are shared immutably and
// outlive their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

// The figures of a block that decide where a page ends.
struct BlockShape {
  uint64_t inputs = 0;
  uint64_t outputs = 0;
  uint64_t kernels = 0;
  uint64_t payload_bytes = 0;  // the outputs' payloads together
};
BlockShape shape_of(const consensus::Block& block);
// A block's share of a page of whole blocks, RPC's or a peer's: 2048 + 700 per input +
// 3400 per output + 900 per kernel.
uint64_t page_estimate(const BlockShape& shape);

// Where a page ends: at most `max_blocks`; the first block always, each later one while
// the estimates' sum stays within `budget` and the outputs within `max_outputs`. An
// estimate never falls as a shape's figures grow.
struct PageRule {
  uint64_t max_blocks = 0;
  uint64_t budget = 0;
  uint64_t (*estimate)(const BlockShape&) = nullptr;
  uint64_t max_outputs = std::numeric_limits<uint64_t>::max();
};

// A page filled block by block under its rule.
class PageFill {
 public:
  explicit PageFill(const PageRule& rule) : rule_(rule) {}
  // Whether the next block still fits; it is counted when it does.
  bool take(const BlockShape& shape);
  // Whether a block of no inputs, outputs or kernels would fit. Estimates never fall as
  // a shape's figures grow, so a page without room for it is full.
  bool has_room() const;
  uint64_t blocks() const { return blocks_; }

 private:
  bool fits(const BlockShape& shape, uint64_t estimate) const;

  const PageRule& rule_;
  uint64_t blocks_ = 0;
  uint64_t estimate_ = 0;
  uint64_t outputs_ = 0;
};

struct BlockText {
  std::string text;
  BlockShape shape{};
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

// The texts of one page of stored blocks in one form, cut by its rule.
class PageTexts {
 public:
  PageTexts(BlockTextCache& cache, BlockForm form, PageRule rule) : cache_(cache), form_(form), rule_(rule) {}

  // The page from `from` (none below the base or past the tip). Node-state lock held: a
  // kept text is taken, a held block without one is copied, an archived one is named by
  // its hash; no I/O. The blocks taken stop where the rule already ends the page on what
  // is known here.
  void take(const consensus::Chain& chain, uint64_t from);

  // The page's texts, without the node-state lock: archived bodies read and checked, the
  // page cut by its rule, the missing texts written and kept. `error` is set when an
  // archived body could not be read (ArchiveUnreadable, ArchiveMismatch): the texts then
  // end before the run of archived bodies it lies in.
  struct Page {
    std::vector<SharedText> texts;
    std::optional<consensus::ConsensusError> error;
  };
  Page finish();

 private:
  struct Slot {
    uint64_t height;
    types::Hash256 hash;
    SharedText text;
    std::unique_ptr<const consensus::Block> copy;  // neither set: only the archive holds it
  };
  // Reads the run of archived slots from `first` into their copies.
  std::optional<consensus::ConsensusError> read_run(size_t first);

  BlockTextCache& cache_;
  BlockForm form_;
  PageRule rule_;
  std::shared_ptr<const consensus::BlockArchive> archive_;
  std::vector<Slot> slots_;
};

}  // namespace quintaros::node
