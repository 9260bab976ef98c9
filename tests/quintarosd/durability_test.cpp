// What reaches stable storage: migration and snapshot export under a file system that
// records every write, sync and rename, and loses whatever was never synced when the
// process dies at a chosen step.
#include <gtest/gtest.h>

#include "quintarosd/snapshot_commands.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/fault_env.h"
#include "storage/store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::quintarosd {
namespace {

namespace fs = std::filesystem;

storage::StoreOptions options(storage::Env& env) {
  storage::StoreOptions o = storage::test_support::test_options(env);
  o.replay_threads = 2;
  return o;
}

// A four-block devnet chain saved as JSON lines.
void save_json_chain(const fs::path& dir) {
  fs::create_directories(dir);
  quintaros::testing::write_file(dir / "blocks.jsonl", "");
  ASSERT_TRUE(storage::ChainStore(options(storage::Env::posix())).save(dir, storage::test_support::devnet_chain(4)));
}

size_t position(const std::vector<std::string>& log, const std::string& entry) {
  const auto it = std::find(log.begin(), log.end(), entry);
  EXPECT_NE(it, log.end()) << entry;
  return static_cast<size_t>(it - log.begin());
}

TEST(Durability, MigrationSyncsTheNewFileBeforeTheRecordVouchesForIt) {
  quintaros::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  save_json_chain(dir);
  quintaros::testing::FaultEnv env;
  ::testing::internal::CaptureStdout();
  auto r = migrate_storage_command(dir, options(env));
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().report();
  const auto& log = env.log;
  EXPECT_LT(position(log, "sync blocks.bin.tmp"), position(log, "rename blocks.bin.tmp blocks.bin"));
  const size_t swapped = position(log, "rename blocks.jsonl blocks.jsonl.pre-binary");
  const auto dir_sync = std::find(log.begin() + static_cast<long>(swapped), log.end(), "sync-dir");
  ASSERT_NE(dir_sync, log.end());
  EXPECT_LT(static_cast<size_t>(dir_sync - log.begin()), position(log, "rename chain-meta.json.tmp chain-meta.json"));
}

TEST(Durability, AMigrationCutAtAnyStepStillLoadsTheSameChain) {
  const auto tip = storage::test_support::devnet_chain(4).tip_hash();
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    quintaros::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    save_json_chain(dir);
    quintaros::testing::FaultEnv env;
    env.crash_at = step;
    ::testing::internal::CaptureStdout();
    auto r = migrate_storage_command(dir, options(env));
    (void)::testing::internal::GetCapturedStdout();
    env.drop_unsynced();
    auto loaded = storage::ChainStore(options(storage::Env::posix())).load_or_new(dir, types::NetworkId::Devnet);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->tip_hash(), tip);
    if (r) break;
  }
}

TEST(Durability, SnapshotExportSyncsWhatItWrites) {
  quintaros::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directories(dir);
  ASSERT_TRUE(storage::ChainStore(options(storage::Env::posix())).save(dir, storage::test_support::devnet_chain(4)));
  quintaros::testing::FaultEnv env;
  ::testing::internal::CaptureStdout();
  auto r = export_snapshot_command(dir, types::NetworkId::Devnet, tmp.path() / "snap", options(env));
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().report();
  const auto& log = env.log;
  EXPECT_LT(position(log, "sync blocks.bin.tmp"), position(log, "rename blocks.bin.tmp blocks.bin"));
  EXPECT_LT(position(log, "sync snapshot.json.tmp"), position(log, "rename snapshot.json.tmp snapshot.json"));
  EXPECT_EQ(log.back(), "sync-dir");
}

}  // namespace
}  // namespace quintaros::quintarosd
