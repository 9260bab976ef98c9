// The chain file as the archive of a loaded chain: older bodies are read back from it,
// one read per run of records, and checked against their headers; saves keep its index.
#include "storage/chain_archive.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chain_fixture.h"
#include "counting_env.h"
#include "consensus/params.h"
#include "storage/chain_image.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using codec::Format;
using consensus::Block;
using consensus::Chain;
using consensus::ConsensusError;
using consensus::kBodyWindow;
using testing::TempDir;

constexpr uint64_t kBlocks = kBodyWindow + 20;

const Chain& mined() { return test_support::devnet_chain(kBlocks); }

using test_support::CountingEnv;

// Fails every sync of a chain file, as a full disk would.
class FailingChainSyncEnv final : public EnvWrapper {
 public:
  FailingChainSyncEnv() : EnvWrapper(Env::posix()) {}
  IoResult<std::unique_ptr<WritableFile>> open_writable(const path& p, OpenMode mode) override {
    auto file = EnvWrapper::open_writable(p, mode);
    if (!file || !p.filename().string().starts_with("blocks.")) return file;
    return std::unique_ptr<WritableFile>(new File(std::move(*file)));
  }

 private:
  class File final : public WritableFile {
   public:
    explicit File(std::unique_ptr<WritableFile> inner) : inner_(std::move(inner)) {}
    IoResult<void> append(types::ByteSpan b) override { return inner_->append(b); }
    IoResult<void> flush() override { return inner_->flush(); }
    IoResult<void> sync() override { return std::unexpected(std::make_error_code(std::errc::no_space_on_device)); }
    IoResult<void> close() override { return inner_->close(); }

   private:
    std::unique_ptr<WritableFile> inner_;
  };
};

std::vector<Block> all_of(const Chain& chain) { return {chain.blocks().begin(), chain.blocks().end()}; }

class ChainArchiveTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    if (GetParam() == Format::Json) std::ofstream(dir.path() / "blocks.jsonl");
    ASSERT_TRUE(test_support::test_store().save(dir.path(), mined()));
  }
  Chain load(Env& env) {
    auto chain = test_support::test_store(env).load_or_new(dir.path(), types::NetworkId::Devnet);
    EXPECT_TRUE(chain) << chain.error().message;
    return chain ? std::move(*chain) : *Chain::new_fair(types::NetworkId::Devnet);
  }
  std::filesystem::path chain_file() const { return dir.path() / codec::chain_file_name(GetParam()); }

  TempDir dir;
};

TEST_P(ChainArchiveTest, ALoadedChainKeepsTheWindowAndReadsOlderBodiesFromTheFile) {
  CountingEnv env;
  const Chain chain = load(env);
  EXPECT_EQ(chain.window_base(), kBlocks - kBodyWindow);
  EXPECT_EQ(chain.blocks().size(), kBodyWindow);
  EXPECT_EQ(chain.ledger(), mined().ledger());

  // Both encodings are read through bounded buffers, never whole.
  EXPECT_EQ(env.whole_reads, 0);

  const auto bytes = testing::read_file(chain_file());
  const auto bounds = codec::scan_boundaries(types::as_bytes(bytes), GetParam());
  env.whole_reads = 0;
  env.ranged_reads = 0;
  env.ranged_bytes = 0;
  auto got = chain.read_blocks(0, kBlocks);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, all_of(mined()));
  // One ranged read for the archived run, of exactly its records.
  EXPECT_EQ(env.whole_reads, 0);
  EXPECT_EQ(env.ranged_reads, 1);
  EXPECT_EQ(env.ranged_bytes, bounds.ends[chain.window_base() - 1]);
}

TEST_P(ChainArchiveTest, SavingMoreBlocksAppendsAndTheIndexFollowsTheFile) {
  Chain chain = load(Env::posix());
  const auto miner = test_support::Wallet::from_byte(7);
  test_support::extend_to(chain, miner, kBlocks + 3);
  ASSERT_TRUE(test_support::test_store().save(dir.path(), chain));
  // The appended blocks are in the index: the next block pushes the oldest of them out.
  test_support::extend_to(chain, miner, kBlocks + 4);
  EXPECT_EQ(chain.window_base(), kBlocks + 4 - kBodyWindow);
  std::vector<Block> want = all_of(mined());
  for (auto& b : chain.blocks_from(kBlocks, 4)) want.push_back(std::move(b));
  auto got = chain.read_blocks(0, kBlocks + 4);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, want);

  ASSERT_TRUE(test_support::test_store().save(dir.path(), chain));
  const Chain reloaded = load(Env::posix());
  EXPECT_EQ(reloaded.tip_hash(), chain.tip_hash());
  auto again = reloaded.read_blocks(0, kBlocks + 4);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, want);
}

TEST_P(ChainArchiveTest, SavingToAnotherDirectoryReadsTheArchivedBodiesForTheNewFile) {
  const Chain chain = load(Env::posix());
  TempDir other;
  if (GetParam() == Format::Json) std::ofstream(other.path() / "blocks.jsonl");
  ASSERT_TRUE(test_support::test_store().save(other.path(), chain));
  EXPECT_EQ(testing::read_file(other.path() / codec::chain_file_name(GetParam())), testing::read_file(chain_file()));
}

TEST_P(ChainArchiveTest, AnImageNamesArchivedBodiesAndItsSaveIndexesOnlySyncedRecords) {
  Chain chain = load(Env::posix());
  const auto miner = test_support::Wallet::from_byte(7);
  test_support::extend_to(chain, miner, kBlocks + 3);
  const auto store = test_support::test_store();
  auto holds_new = [&] {
    std::vector<bool> out;
    for (uint64_t h = kBlocks; h < kBlocks + 3; ++h) out.push_back(chain.archive()->holds(h, *chain.hash_at(h)));
    return out;
  };

  // What the record holds is not copied: only the blocks after it.
  auto after = image_after(chain, store.saved_chain(dir.path()));
  EXPECT_EQ(after.first, kBlocks);
  EXPECT_TRUE(after.archived.empty());
  EXPECT_EQ(after.owned.size(), 3u);

  // A save whose sync fails leaves the index as it was, so no body leaves memory for it.
  FailingChainSyncEnv full;
  EXPECT_FALSE(test_support::test_store(full).save(dir.path(), after));
  EXPECT_EQ(holds_new(), std::vector<bool>(3, false));
  ASSERT_TRUE(store.save(dir.path(), image_after(chain, store.saved_chain(dir.path()))));
  EXPECT_EQ(holds_new(), std::vector<bool>(3, true));

  // A whole image copies only the window; its save reads the archived bodies back.
  auto whole = image_after(chain, std::nullopt);
  EXPECT_EQ(whole.first, 0u);
  EXPECT_EQ(whole.archived.size(), chain.window_base());
  EXPECT_EQ(whole.owned.size(), chain.blocks().size());
  TempDir other;
  if (GetParam() == Format::Json) std::ofstream(other.path() / "blocks.jsonl");
  ASSERT_TRUE(store.save(other.path(), whole));
  EXPECT_EQ(testing::read_file(other.path() / codec::chain_file_name(GetParam())), testing::read_file(chain_file()));
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ChainArchiveTest, ::testing::Values(Format::Binary, Format::Json),
                         [](const auto& p) { return std::string(codec::debug_name(p.param)); });

TEST(ChainArchiveFile, ABodyChangedOrCutOnDiskAfterTheLoadIsRefusedAtItsHeight) {
  TempDir dir;
  ASSERT_TRUE(test_support::test_store().save(dir.path(), mined()));
  const auto file = dir.path() / "blocks.bin";
  const auto original = testing::read_file(file);
  const auto bounds = codec::scan_boundaries(types::as_bytes(original), Format::Binary);
  struct Case {
    const char* name;
    uint64_t height;
    bool cut;  // cut the file at the record, else change a byte of its header
    ConsensusError error;
  };
  const Case cases[] = {
      {"a changed header byte", 5, false, ConsensusError::archive_mismatch(5)},
      {"a file cut short", 7, true, ConsensusError::archive_unreadable(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = test_support::test_store().load_or_new(dir.path(), types::NetworkId::Devnet);
    ASSERT_TRUE(chain) << chain.error().message;
    auto spoilt = original;
    if (c.cut) {
      spoilt.resize(bounds.starts[c.height]);
    } else {
      spoilt[bounds.starts[c.height] + 4 + 100] ^= char{1};  // inside the 172 header bytes
    }
    testing::write_file(file, spoilt);
    auto got = chain->read_blocks(c.height, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // The blocks before it still read.
    EXPECT_TRUE(chain->read_blocks(0, c.height));
    testing::write_file(file, original);
  }
}

}  // namespace
}  // namespace quintaros::storage
