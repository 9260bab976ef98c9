#include "storage/pruned_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chain_fixture.h"
#include "ledger/state_fingerprint.h"
#include "storage/chain_store.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using consensus::Chain;

Chain pruned_chain() {
  Chain chain = test_support::devnet_chain(8);
  auto dropped = chain.prune_keep(3);
  EXPECT_EQ(dropped, 5u);
  return chain;
}

TEST(PrunedFiles, HorizonAndHeadersRoundTripWithTheirFingerprints) {
  const Chain chain = pruned_chain();
  const auto& horizon = *chain.horizon();
  auto back = parse_horizon(as_bytes(horizon_json(chain.network(), horizon)), chain.network());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(horizon_fingerprint(*back), horizon_fingerprint(horizon));
  EXPECT_EQ(back->utxo_root(), horizon.utxo_root());
  EXPECT_EQ(back->kernel_acc, horizon.kernel_acc);
  EXPECT_EQ(back->minted, horizon.minted);

  const std::span<const consensus::CompactHeader> dropped(chain.headers().data(), 5);
  const std::string text = headers_jsonl(dropped);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  auto headers = parse_headers(as_bytes(text));
  ASSERT_TRUE(headers);
  EXPECT_TRUE(std::equal(headers->begin(), headers->end(), dropped.begin(), dropped.end()));
  // The fingerprint covers every header field.
  auto changed = *headers;
  changed[2].timestamp += 1;
  EXPECT_NE(headers_fingerprint(changed), headers_fingerprint(dropped));
}

TEST(PrunedFiles, DamagedSideFilesAreRefused) {
  const Chain chain = pruned_chain();
  const std::string horizon = horizon_json(chain.network(), *chain.horizon());
  EXPECT_FALSE(parse_horizon(as_bytes(horizon), types::NetworkId::Testnet));
  EXPECT_FALSE(parse_horizon(as_bytes(horizon.substr(0, horizon.size() - 3)), chain.network()));
  auto headers = parse_headers(as_bytes("{\"hash\":1}\n"));
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().message.rfind("headers.jsonl line 1: ", 0), 0u);
}

class PrunedStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.save(dir.path(), chain)); }
  ChainStore store;
  testing::TempDir dir;
  Chain chain = pruned_chain();
};

TEST_F(PrunedStore, ASavedPrunedDirectoryRecordsItsSideFiles) {
  auto meta = *store.read_meta(dir.path());
  EXPECT_TRUE(meta.pruned);
  EXPECT_EQ(meta.first_height, 5u);
  EXPECT_EQ(meta.block_count, 8u);
  EXPECT_EQ(meta.horizon_work, consensus::to_decimal(chain.horizon_work()));
  EXPECT_EQ(meta.validated_horizon_bytes, std::filesystem::file_size(dir.path() / "utxo-horizon.json"));
  EXPECT_EQ(meta.validated_headers_bytes, std::filesystem::file_size(dir.path() / "headers.jsonl"));
  EXPECT_EQ(meta.validated_horizon_fingerprint, horizon_fingerprint(*chain.horizon()));
  EXPECT_TRUE(store.is_own_file_trusted(dir.path()));
  EXPECT_FALSE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "utxo-horizon.json.tmp"));
}

TEST_F(PrunedStore, SideFilesThatFailTheRecordSendTheUserToUpgradePruned) {
  std::ofstream(dir.path() / "headers.jsonl", std::ios::app) << "\n";
  EXPECT_FALSE(store.is_own_file_trusted(dir.path()));
  auto r = store.load_or_new(dir.path(), types::NetworkId::Devnet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, msg::kPrunedRecordFailed);
}

TEST_F(PrunedStore, ARecordWithoutTheHorizonFingerprintIsALegacyCandidate) {
  auto meta = *store.read_meta(dir.path());
  meta.validated_horizon_fingerprint.clear();
  ASSERT_TRUE(write_meta(Env::posix(), dir.path(), meta));
  EXPECT_TRUE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
  EXPECT_FALSE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Testnet));
  std::ofstream(dir.path() / "checkpoint-wallet-v2.json") << "{}";
  EXPECT_FALSE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
}

}  // namespace
}  // namespace quintaros::storage
