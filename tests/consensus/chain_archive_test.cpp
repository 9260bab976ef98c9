// A chain whose older bodies live in an archive: which bodies leave memory, and what a
// read of stored blocks returns when it reaches below the window.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "consensus/chain.h"
#include "consensus/params.h"
#include "storage/chain_fixture.h"

namespace quintaros::consensus {
namespace {

// Heights 0 .. held - 1 of `blocks`, as a store that wrote them would hold them.
class MemoryArchive final : public BlockArchive {
 public:
  // `held` must not exceed blocks.size(), as the iterator range is not checked. The blocks are
  // copied, so spoiling the archive leaves the source chain alone.
  MemoryArchive(const std::deque<Block>& blocks, uint64_t held) : stored(blocks.begin(), blocks.begin() + held) {}

  bool holds(uint64_t height, const types::Hash256& hash) const override {
    return height < stored.size() && stored[height].hash() == hash;
  }
  std::expected<std::vector<Block>, ConsensusError> read(uint64_t start, uint64_t count) const override {
    std::vector<Block> out;
    // `h - start` cannot wrap since h begins at start, whereas `start + count` could overflow. A
    // start past the end or a zero count gives an empty vector, not an error.
    for (uint64_t h = start; h < stored.size() && h - start < count; ++h) {
      // Blocks collected before the failing height are discarded; a range that ends below it still
      // succeeds.
      if (unreadable_from && h >= *unreadable_from) return std::unexpected(ConsensusError::archive_unreadable(h));
      out.push_back(stored[h]);
    }
    return out;
  }

  std::vector<Block> stored;
  std::optional<uint64_t> unreadable_from;
};

// With everything archived, 40 bodies lie below the window: kBlocks - kBodyWindow = 40.
constexpr uint64_t kBlocks = kBodyWindow + 40;

const Chain& full() {
  static const Chain chain = storage::test_support::linked_chain(kBlocks);
  return chain;
}

// full()'s blocks applied one by one to a chain with `archive` attached.
Chain archived(std::shared_ptr<MemoryArchive> archive) {
  auto chain = Chain::new_fair(types::NetworkId::Devnet);
  // Attached while the chain is still empty, so the archive is in place for every block applied.
  chain->attach_archive(std::move(archive));
  for (const Block& b : full().blocks()) {
    // ADD_FAILURE and not an ASSERT macro: those need a function returning void, and this one
    // returns a chain.
    if (auto r = chain->apply_stored_block(b); !r) ADD_FAILURE() << r.error().to_string();
  }
  return std::move(*chain);
}

std::vector<Block> expected_range(uint64_t start, uint64_t count) {
  const auto& all = full().blocks();
  std::vector<Block> out;
  for (uint64_t h = start; h < all.size() && h - start < count; ++h) out.push_back(all[h]);
  return out;
}

TEST(ChainArchive, ABodyLeavesMemoryOnlyBeyondTheWindowAndOnceTheArchiveHoldsIt) {
  struct Case {
    const char* name;
    uint64_t held;
    uint64_t window_base;
  };
  // The base is the smaller of what is archived and what has left the window: min(0, 40) = 0,
  // min(10, 40) = 10, min(kBlocks, 40) = 40.
  const Case cases[] = {
      {"nothing archived", 0, 0},
      {"a few archived", 10, 10},
      {"everything archived", kBlocks, kBlocks - kBodyWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Chain chain = archived(std::make_shared<MemoryArchive>(full().blocks(), c.held));
    EXPECT_EQ(chain.window_base(), c.window_base);
    EXPECT_EQ(chain.blocks().size(), kBlocks - c.window_base);
    EXPECT_EQ(chain.blocks().front().header.height, c.window_base);
    EXPECT_EQ(chain.block_count(), kBlocks);
    EXPECT_EQ(chain.tip_hash(), full().tip_hash());
    // Height 3 has no body in memory in the last two rows, so its hash must outlive the body.
    EXPECT_EQ(chain.hash_at(3), full().hash_at(3));
  }
}

TEST(ChainArchive, StoredRangesReadTheArchiveBelowTheWindowAndMemoryAboveIt) {
  const Chain chain = archived(std::make_shared<MemoryArchive>(full().blocks(), kBlocks));
  const uint64_t window = chain.window_base();
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t count;
  };
  // The window starts at 40 here, so the second row reads 37 to 39 from the archive and 40 to 43
  // from memory. The fourth asks for ten blocks and gets the two left; the last two succeed with
  // nothing.
  const Case cases[] = {
      {"archive only", 0, 5},
      {"across the window's start", window - 3, 7},
      {"memory only", window, 4},
      {"cut at the tip", kBlocks - 2, 10},
      {"past the tip", kBlocks, 1},
      {"no count", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = chain.read_blocks(c.start, c.count);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, expected_range(c.start, c.count));
  }
  // What only the archive holds is not in memory.
  EXPECT_TRUE(chain.blocks_from(0, 5).empty());
}

TEST(ChainArchive, AnArchivedBodyThatIsNotTheBlockItsHeaderNamesIsRefusedAtItsHeight) {
  auto archive = std::make_shared<MemoryArchive>(full().blocks(), kBlocks);
  const Chain chain = archived(archive);
  struct Case {
    const char* name;
    void (*spoil)(MemoryArchive&);
    ConsensusError error;
  };
  // The read covers 10 to 14. In the third row resize(11) leaves heights 0 to 10, so the archive
  // returns one block without an error and the chain itself must name 11 as the first one missing.
  // In the last row the error starts in the archive.
  const Case cases[] = {
      {"another body under the same header",
       [](MemoryArchive& a) { a.stored[12].body = a.stored[13].body; }, ConsensusError::archive_mismatch(12)},
      {"another header", [](MemoryArchive& a) { a.stored[13].header.timestamp_unix += 1; },
       ConsensusError::archive_mismatch(13)},
      {"a store that holds fewer", [](MemoryArchive& a) { a.stored.resize(11); },
       ConsensusError::archive_unreadable(11)},
      {"a store that cannot read", [](MemoryArchive& a) { a.unreadable_from = 12; },
       ConsensusError::archive_unreadable(12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain shares this archive, so an intact copy is put back after each row; otherwise
    // faults would add up and a later row could stop at an earlier row's height.
    MemoryArchive saved = *archive;
    c.spoil(*archive);
    auto got = chain.read_blocks(10, 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    *archive = saved;
  }
}

TEST(ChainArchive, PruningAnArchivedChainEndsWhereAChainInMemoryEnds) {
  // Keeping kBodyWindow + 20 puts the base at 20, below the window's start at 40, so bodies 20 to
  // 39 must come back into memory. kBlocks + 5 drops nothing: the base stays 0, every body is in
  // memory again and the archive stays attached.
  for (uint64_t keep : {uint64_t{100}, kBodyWindow, kBodyWindow + 20, kBlocks + 5}) {
    SCOPED_TRACE(keep);
    Chain chain = archived(std::make_shared<MemoryArchive>(full().blocks(), kBlocks));
    Chain twin = full();
    auto dropped = chain.prune_keep(keep);
    auto twin_dropped = twin.prune_keep(keep);
    ASSERT_TRUE(dropped) << dropped.error().to_string();
    ASSERT_TRUE(twin_dropped);
    EXPECT_EQ(*dropped, *twin_dropped);
    EXPECT_EQ(chain.base_height(), twin.base_height());
    EXPECT_EQ(chain.window_base(), twin.base_height());
    EXPECT_EQ(chain.blocks(), twin.blocks());
    EXPECT_EQ(chain.horizon(), twin.horizon());
    EXPECT_EQ(chain.horizon_work(), twin.horizon_work());
    // A pruned chain's file is rewritten from its base: no offset of the old one holds.
    EXPECT_EQ(chain.archive() == nullptr, chain.base_height() != 0);
  }
}

}  // namespace
}  // namespace quintaros::consensus
