// Checkpoint snapshots on a devnet chain with a test pin table: the compiled rule is
// mainnet at 540,000, which no test chain reaches, so the rule here is devnet at 6.
#include "storage/checkpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/fault_env.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using consensus::Chain;

constexpr uint64_t kHeight = 6;

const Chain& archive() { return test_support::devnet_chain(9, true); }

CheckpointRule devnet_rule(std::optional<types::Hash256> pin = std::nullopt) {
  return {types::NetworkId::Devnet, kHeight, {{kHeight, pin ? *pin : *archive().hash_at(kHeight)}}};
}

TEST(CheckpointExport, RefusesInOrder) {
  Chain pruned = archive();
  ASSERT_TRUE(pruned.prune_keep(3));
  const Chain short_chain = [] {
    auto c = Chain::new_fair(types::NetworkId::Devnet);
    for (uint64_t h = 0; h < 4; ++h) EXPECT_TRUE(c->apply_stored_block(archive().blocks()[h]));
    return std::move(*c);
  }();
  struct Case {
    std::string name;
    const Chain* chain;
    CheckpointRule rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"compiled rule on devnet", &archive(), CheckpointRule::compiled(), "checkpoint state snapshots are mainnet-only"},
      {"pruned chain", &pruned, devnet_rule(),
       "checkpoint state export requires an archive datadir with bodies from genesis"},
      {"short archive", &short_chain, devnet_rule(), "archive reaches only 4 blocks; checkpoint export needs 7"},
      {"other pinned hash", &archive(), devnet_rule(types::Hash256{}),
       "local archive does not contain the compiled checkpoint hash at height 6"},
      {"no pin", &archive(), CheckpointRule{types::NetworkId::Devnet, kHeight, {}},
       "local archive does not contain the compiled checkpoint hash at height 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkpoint_snapshot_from_chain(*c.chain, c.rule);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(CheckpointExport, TheSnapshotHoldsTheStateAtTheCheckpoint) {
  auto s = checkpoint_snapshot_from_chain(archive(), devnet_rule());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->authenticated);
  EXPECT_EQ(s->headers.size(), kHeight + 1);
  EXPECT_EQ(s->recent.size(), kHeight + 1);
  EXPECT_EQ(s->recent.back().hash(), *archive().hash_at(kHeight));
  EXPECT_TRUE(authenticate_snapshot(*s, devnet_rule()));
  // The state at 6 lies behind the archive's tip at 8: only its own outputs are there.
  for (const auto& u : s->utxos) EXPECT_LE(u.height, kHeight);
}

class CheckpointFiles : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = checkpoint_snapshot_from_chain(archive(), devnet_rule());
    ASSERT_TRUE(s) << s.error().message;
    snapshot = *s;
    ASSERT_TRUE(export_checkpoint_snapshot(Env::posix(), out.path() / "snap.tmp", snapshot, file()));
  }
  std::filesystem::path file() const { return out.path() / "checkpoint.bin"; }
  std::expected<CheckpointSnapshot, StorageError> read(types::NetworkId net = types::NetworkId::Devnet,
                                                       CheckpointRule rule = devnet_rule()) {
    return read_checkpoint_snapshot(Env::posix(), dir.path(), file(), net, rule);
  }
  CheckpointSnapshot snapshot;
  testing::TempDir out, dir;
};

TEST_F(CheckpointFiles, AnExportedFileReadsBackAuthenticated) {
  auto back = read();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, snapshot);
  EXPECT_FALSE(std::filesystem::exists(out.path() / "snap.tmp"));
}

TEST_F(CheckpointFiles, ExportWritesSyncsAndRenames) {
  testing::FaultEnv env;
  ASSERT_TRUE(export_checkpoint_snapshot(env, out.path() / "x.tmp", snapshot, out.path() / "x.bin"));
  EXPECT_EQ(env.log.front(), "open-truncate x.tmp");
  EXPECT_EQ(env.log.back(), "rename x.tmp x.bin");
  EXPECT_EQ(env.matching("sync").size(), 1u);

  CheckpointSnapshot unauthenticated = snapshot;
  unauthenticated.authenticated = false;
  auto r = export_checkpoint_snapshot(Env::posix(), out.path() / "y.tmp", unauthenticated, out.path() / "y.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "only authenticated v2 in-memory snapshots may be exported");
}

TEST_F(CheckpointFiles, ImportRefusalsComeInTheirOrder) {
  const std::string prefix = "checkpoint snapshot does not match the compiled checkpoint: ";
  struct Case {
    std::string name;
    std::function<void(CheckpointFiles&)> setup;
    types::NetworkId network;
    std::string error;  // exact, or a prefix ending in ": "
  };
  auto flip_byte = [](CheckpointFiles& f) {
    std::fstream io(f.file(), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(100);
    io.put('\x5a');
  };
  auto write_with = [](std::function<void(CheckpointSnapshot&)> change) {
    return [change](CheckpointFiles& f) {
      CheckpointSnapshot s = f.snapshot;
      change(s);
      ASSERT_TRUE(export_checkpoint_snapshot(Env::posix(), f.out.path() / "t", s, f.file()));
    };
  };
  const std::vector<Case> cases = {
      {"interrupted import", [](auto& f) { std::ofstream(f.dir.path() / ".checkpoint-import-in-progress"); },
       types::NetworkId::Devnet, "interrupted checkpoint import in {dir}; do not start from partial chain files; restore a clean datadir"},
      {"missing file", [](auto& f) { std::filesystem::remove(f.file()); }, types::NetworkId::Devnet,
       "checkpoint snapshot is not a file: {file}"},
      {"directory", [](auto& f) { std::filesystem::remove(f.file()); std::filesystem::create_directory(f.file()); },
       types::NetworkId::Devnet, "checkpoint snapshot is not a file: {file}"},
      {"empty", [](auto& f) { std::ofstream(f.file(), std::ios::trunc); }, types::NetworkId::Devnet,
       "checkpoint snapshot is empty"},
      {"too large", [](auto& f) { std::filesystem::resize_file(f.file(), kCheckpointFileLimit + 1); },
       types::NetworkId::Devnet, "checkpoint snapshot is 536870913 bytes; maximum accepted size is 536870912"},
      {"not fresh", [](auto& f) { std::ofstream(f.dir.path() / "blocks.jsonl"); }, types::NetworkId::Devnet,
       "checkpoint state import requires fresh chain state; refusing to replace existing chain files"},
      {"kept copy present", [](auto& f) { std::ofstream(f.dir.path() / "checkpoint-wallet-v2.json"); },
       types::NetworkId::Devnet,
       "checkpoint state import requires fresh chain state; refusing to replace existing chain files"},
      {"another network", [](auto&) {}, types::NetworkId::Testnet, "checkpoint state bootstrap is mainnet-only"},
      {"damaged file", flip_byte, types::NetworkId::Devnet, "checkpoint snapshot digest mismatch \u2014 the file is damaged"},
      {"minted off", write_with([](CheckpointSnapshot& s) { s.minted += 1; }), types::NetworkId::Devnet, prefix},
      {"UTXO dropped", write_with([](CheckpointSnapshot& s) { s.utxos.pop_back(); }), types::NetworkId::Devnet,
       prefix + "UTXO root mismatch"},
      {"recent body changed",
       write_with([](CheckpointSnapshot& s) { s.recent[2].body.kernels[0].fee_darks += 1; }), types::NetworkId::Devnet,
       prefix + "recent block 2 has a body that does not match its root"},
      {"header unlinked", write_with([](CheckpointSnapshot& s) { s.headers[3].prev_hash = {}; }),
       types::NetworkId::Devnet, prefix + "header 3 does not link to its predecessor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    std::filesystem::remove_all(file());
    SetUp();
    c.setup(*this);
    auto r = read(c.network);
    ASSERT_FALSE(r);
    std::string want = c.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.path().string()}, {"{file}", file().string()}}) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    if (want.ends_with(": ")) {
      EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want);
    }
  }
}

TEST_F(CheckpointFiles, TheAssumeValidSwitchRefusesImportsOnly) {
  ::setenv("QUINTAROS_NO_ASSUME_VALID", "", 1);
  auto r = read();
  auto s = checkpoint_snapshot_from_chain(archive(), devnet_rule());
  ::unsetenv("QUINTAROS_NO_ASSUME_VALID");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "checkpoint state bootstrap is disabled by QUINTAROS_NO_ASSUME_VALID");
  EXPECT_TRUE(s);
}

TEST_F(CheckpointFiles, TheCompiledRuleRefusesADevnetImportAndWritesNothing) {
  ChainStore store;
  auto r = store.import_checkpoint_snapshot(dir.path(), file(), types::NetworkId::Devnet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "checkpoint state bootstrap is mainnet-only");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace quintaros::storage
