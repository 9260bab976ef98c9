// Checkpoint snapshots on a devnet chain with a test pin table: the compiled rule is
// mainnet at 540,000, which no test chain reaches, so the rule here is devnet at 6.
#include "storage/checkpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "chain_compare.h"
#include "chain_fixture.h"
#include "store_fixture.h"
#include "storage/chain_store.h"
#include "storage/fault_env.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using consensus::Chain;

// Takes a checkpoint snapshot through its whole life: built from an archive chain, exported to a
// file, read back, and imported into a data directory by a ChainStore. The fixtures build on each
// other: CheckpointFiles makes a good snapshot and its file before a test starts, and
// CheckpointImport adds a store that accepts the devnet rule and the chain the import should give.
// Tests spoil copies of the snapshot or the files on disk, never the shared archive. The later
// tests use a fault-injecting Env to check the order of writes and what an import that stops
// midway leaves behind.
constexpr uint64_t kHeight = 6;

// Nine blocks, heights 0 to 8, so the checkpoint at 6 has two blocks above it. The chain is shared
// by reference; a test that changes a chain, such as by pruning, must copy it first.
const Chain& archive() { return test_support::devnet_chain(9, true); }

// Without an argument the pin is the archive's real hash at the checkpoint, so the rule matches.
// The optional keeps "no argument" apart from a default-constructed hash, which counts as a pin
// and makes a rule that the archive does not meet.
CheckpointRule devnet_rule(std::optional<types::Hash256> pin = std::nullopt) {
  return {types::NetworkId::Devnet, kHeight, {{kHeight, pin ? *pin : *archive().hash_at(kHeight)}}};
}

TEST(CheckpointExport, RefusesInOrder) {
  Chain pruned = archive();
  ASSERT_TRUE(pruned.prune_keep(3));
  // Built in a lambda so the chain can be const. EXPECT_TRUE is needed here because ASSERT_TRUE
  // returns void, which a lambda returning a Chain cannot do. Blocks 0 to 3 give the count of 4 in
  // the error, against the 7 needed to cover heights 0 to 6.
  const Chain short_chain = [] {
    auto c = Chain::new_fair(types::NetworkId::Devnet);
    for (uint64_t h = 0; h < 4; ++h) EXPECT_TRUE(c->apply_stored_block(archive().blocks()[h]));
    return std::move(*c);
  }();
  struct Case {
    std::string name;
    // Points to the archive or to a local of the test, so the chains must be declared before the
    // table and outlive it.
    const Chain* chain;
    CheckpointRule rule;
    std::string error;
  };
  // A rule with no pin at the height gives the same message as a pin with another hash: without a
  // matching pin the archive's own hash is not enough to export.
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
    // The whole message is compared, so a case that fails for some other reason does not pass.
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(CheckpointExport, TheSnapshotHoldsTheStateAtTheCheckpoint) {
  auto s = checkpoint_snapshot_from_chain(archive(), devnet_rule());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->authenticated);
  // Heights 0 to 6 inclusive, hence one more than the height.
  EXPECT_EQ(s->headers.size(), kHeight + 1);
  EXPECT_EQ(s->recent.size(), kHeight + 1);
  EXPECT_EQ(s->recent.back().hash(), *archive().hash_at(kHeight));
  // The flag above is set by the builder; this call checks the contents again, from the snapshot
  // and the rule alone.
  EXPECT_TRUE(authenticate_snapshot(*s, devnet_rule()));
  // The state at 6 lies behind the archive's tip at 8: only its own outputs are there.
  for (const auto& u : s->utxos) EXPECT_LE(u.height, kHeight);
}

// The exported file and the data directory live in separate temporary directories, so a test can
// require the data directory to be empty while the snapshot file exists.
class CheckpointFiles : public ::testing::Test {
 public:
  // Also called by hand in the refusal test, to put a good file back after a case has damaged it.
  // It must therefore work when run more than once on the same fixture.
  void SetUp() override {
    auto s = checkpoint_snapshot_from_chain(archive(), devnet_rule());
    ASSERT_TRUE(s) << s.error().message;
    snapshot = *s;
    ASSERT_TRUE(export_checkpoint_snapshot(Env::posix(), out.path() / "snap.tmp", snapshot, file()));
  }
  std::filesystem::path file() const { return out.path() / "checkpoint.bin"; }
  // The defaults are the accepted combination, so a test names just the argument it varies. The
  // environment is a map passed in, which keeps variables set in the shell running the tests out
  // of the result.
  std::expected<CheckpointSnapshot, StorageError> read(types::NetworkId net = types::NetworkId::Devnet,
                                                       CheckpointRule rule = devnet_rule(),
                                                       const types::Environment& environment = types::MapEnvironment()) {
    return read_checkpoint_snapshot(Env::posix(), dir.path(), file(), net, rule, environment);
  }
  // The content of the file at file(). Tests compare against it or change a copy.
  CheckpointSnapshot snapshot;
  testing::TempDir out, dir;
};

TEST_F(CheckpointFiles, AnExportedFileReadsBackAuthenticated) {
  auto back = read();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, snapshot);
  // The export writes under the temporary name and renames it into place, so nothing may remain
  // there.
  EXPECT_FALSE(std::filesystem::exists(out.path() / "snap.tmp"));
}

TEST_F(CheckpointFiles, ExportWritesSyncsAndRenames) {
  testing::FaultEnv env;
  ASSERT_TRUE(export_checkpoint_snapshot(env, out.path() / "x.tmp", snapshot, out.path() / "x.bin"));
  EXPECT_EQ(env.log.front(), "open-truncate x.tmp");
  EXPECT_EQ(env.log.back(), "rename x.tmp x.bin");
  // The first log entry is the open and the last is the rename, so the single sync falls between
  // them: the bytes are durable before the final name points to them.
  EXPECT_EQ(env.matching("sync").size(), 1u);

  // Just the flag differs from the snapshot that exported a moment ago, so the refusal can come
  // from nothing else.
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
    // Takes the fixture by reference because the table's functions are not its members; this is
    // why the fixture's helpers and directories are public.
    std::function<void(CheckpointFiles&)> setup;
    types::NetworkId network;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // Opening for both input and output keeps the file's other bytes and its length, so the damage
  // is one overwritten byte. It counts as damage as long as byte 100 was not 0x5a already.
  auto flip_byte = [](CheckpointFiles& f) {
    std::fstream io(f.file(), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(100);
    io.put('\x5a');
  };
  // Exports the changed snapshot as a new file, so its digest fits the changed content and the
  // refusal must come from the comparison with the checkpoint. The copy keeps its authenticated
  // flag, without which the export would refuse it. The change is captured by value because the
  // returned function outlives this call.
  auto write_with = [](std::function<void(CheckpointSnapshot&)> change) {
    return [change](CheckpointFiles& f) {
      CheckpointSnapshot s = f.snapshot;
      change(s);
      ASSERT_TRUE(export_checkpoint_snapshot(Env::posix(), f.out.path() / "t", s, f.file()));
    };
  };
  // Each case starts from a good file and an empty data directory and disturbs one thing. An empty
  // blocks.jsonl is enough to make the directory not fresh, since its presence is what counts. The
  // oversized file is grown to one byte past the limit, 536870912 + 1, so the message shows both
  // numbers.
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
    // remove_all rather than remove, because the "directory" case leaves a directory under this
    // name, and the export's rename could not replace that with a file.
    std::filesystem::remove_all(file());
    SetUp();
    c.setup(*this);
    auto r = read(c.network);
    ASSERT_FALSE(r);
    std::string want = c.error;
    // The temporary paths are known only at run time, so the table holds placeholders that are
    // filled in here.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.path().string()}, {"{file}", file().string()}}) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    // An expected text ending in a colon and a space fixes just the start; what follows it in the
    // message is left open.
    if (want.ends_with(": ")) {
      EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want);
    }
  }
}

TEST_F(CheckpointFiles, TheAssumeValidSwitchRefusesImportsOnly) {
  auto r = read(types::NetworkId::Devnet, devnet_rule(), types::MapEnvironment().set("QUINTAROS_NO_ASSUME_VALID", ""));
  // Called alongside the refused read to show that building a snapshot still works; the switch is
  // handed to the reader alone.
  auto s = checkpoint_snapshot_from_chain(archive(), devnet_rule());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "checkpoint state bootstrap is disabled by QUINTAROS_NO_ASSUME_VALID");
  EXPECT_TRUE(s);
}

TEST_F(CheckpointFiles, TheCompiledRuleRefusesADevnetImportAndWritesNothing) {
  // This store does not get the devnet rule, unlike the one in CheckpointImport.
  ChainStore store = test_support::test_store();
  auto r = store.import_checkpoint_snapshot(dir.path(), file(), types::NetworkId::Devnet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "checkpoint state bootstrap is mainnet-only");
  // Not even the in-progress marker may exist, so the network is checked before the first write. A
  // marker left by a mere refusal would block later loads.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The import with the devnet rule, and the chain it must install: the snapshot's
// headers and state, nothing stored, base one past the checkpoint.
class CheckpointImport : public CheckpointFiles {
 public:
  // The checkpoint rule and the pins are separate settings: the first authenticates the snapshot,
  // the second is what the chain built from it must satisfy. Passing other pins lets a test get
  // past the first check and fail at the second. The store keeps a pointer to env, so env must
  // outlive it.
  ChainStore store(Env& env = Env::posix(), consensus::PinTable pins = devnet_rule().pins) {
    StoreOptions o = test_support::test_options();
    o.env = &env;
    o.checkpoint_rule = devnet_rule();
    o.pins = std::move(pins);
    o.replay_threads = 2;
    return ChainStore(o);
  }
  // Builds the chain straight from the snapshot in memory, with no store or file involved, so
  // comparing with it checks the import and the load independently.
  Chain expected() const {
    auto chain = Chain::from_horizon(types::NetworkId::Devnet, devnet_rule().pins, snapshot.headers,
                                     *checkpoint_state(snapshot));
    EXPECT_TRUE(chain);
    return std::move(*chain);
  }
  // Each import and load makes its own store, so a load can know only what the import left on
  // disk.
  std::expected<Chain, StorageError> import(Env& env = Env::posix()) {
    return store(env).import_checkpoint_snapshot(dir.path(), file(), types::NetworkId::Devnet);
  }
  std::expected<Chain, StorageError> load() { return store().load_or_new(dir.path(), types::NetworkId::Devnet); }
  // Shared by load and import, which must refuse an interrupted directory with the same text.
  std::string marker_refusal() const {
    return "interrupted checkpoint import in " + dir.path().string() +
           "; do not start from partial chain files; restore a clean datadir";
  }
  types::Bytes bytes_of(const std::filesystem::path& p) const { return *Env::posix().read_file(p); }
};

TEST_F(CheckpointImport, TheImportedStateLoadsTrustedAndTheChainGoesOn) {
  auto imported = import();
  ASSERT_TRUE(imported) << imported.error().message;
  const Chain want = expected();
  test_support::expect_same_chain(*imported, want);
  // Base and next height are both 7: the state covers 0 to 6 and no block body is stored, so the
  // next block to apply is also the first the chain will hold.
  EXPECT_EQ(imported->base_height(), kHeight + 1);
  EXPECT_EQ(imported->next_height(), kHeight + 1);
  EXPECT_TRUE(imported->blocks().empty());
  EXPECT_EQ(imported->tip_hash(), *archive().hash_at(kHeight));
  EXPECT_EQ(imported->total_work(), archive().total_work() - 2 * 60);  // the archive's last two blocks
  EXPECT_EQ(imported->ledger().utxo_root().bytes, archive().blocks()[kHeight].header.utxo_root);

  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".checkpoint-import-in-progress"));
  // The snapshot stays in the data directory byte for byte, which a later load can use to rebuild
  // the state.
  EXPECT_EQ(bytes_of(dir.path() / "checkpoint-wallet-v3.bin"), bytes_of(file()));
  EXPECT_TRUE(store().checkpoint_counts_unknown(dir.path()));
  EXPECT_TRUE(store().is_own_file_trusted(dir.path()));
  EXPECT_FALSE(store().legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));

  // The archive's next blocks pass every check on top of the imported state, and the
  // chain is mined on, saved and loaded back.
  Chain chain = std::move(*load());
  test_support::expect_same_chain(chain, want);
  // Applies heights 7 and 8, after which the chain must agree with the archive in tip and UTXO
  // root although it never saw the bodies up to 6.
  for (uint64_t h = kHeight + 1; h < archive().block_count(); ++h) {
    ASSERT_TRUE(chain.apply_block_inner(archive().blocks()[h], test_support::time_at(h), std::nullopt)) << h;
  }
  EXPECT_EQ(chain.tip_hash(), archive().tip_hash());
  EXPECT_EQ(chain.ledger().utxo_root(), archive().ledger().utxo_root());
  // Ten blocks in all, so one is mined at height 9 by a chain that started from the import. The
  // base must still be 7 after the save and reload.
  test_support::extend_to(chain, test_support::Wallet::from_byte(9), archive().block_count() + 1);
  ASSERT_TRUE(store().save(dir.path(), chain));
  auto reloaded = load();
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  test_support::expect_same_chain(*reloaded, chain);
  EXPECT_EQ(reloaded->base_height(), kHeight + 1);
}

TEST_F(CheckpointImport, EachStepIsDurableBeforeTheNext) {
  testing::FaultEnv env;
  ASSERT_TRUE(import(env));
  // Finds the first matching entry from a given position. The start matters for texts that recur,
  // such as "sync-dir"; searching from 0 gives the marker's own sync.
  auto at = [&](const std::string& entry, size_t from = 0) {
    auto it = std::find(env.log.begin() + static_cast<std::ptrdiff_t>(from), env.log.end(), entry);
    EXPECT_NE(it, env.log.end()) << entry;
    return static_cast<size_t>(it - env.log.begin());
  };
  // Nothing precedes the marker, and its entry is synced before anything else is written.
  EXPECT_EQ(env.log[0], "open-exclusive .checkpoint-import-in-progress");
  const size_t marker_synced = at("sync-dir");
  EXPECT_EQ(env.log[marker_synced + 1], "open-truncate checkpoint-wallet-v3.bin.tmp");
  const size_t kept = at("rename checkpoint-wallet-v3.bin.tmp checkpoint-wallet-v3.bin");
  // If the rename came first, a crash could leave the final name on content that never reached the
  // disk.
  EXPECT_LT(at("sync checkpoint-wallet-v3.bin.tmp"), kept);
  EXPECT_EQ(env.log[kept + 1], "sync-dir");
  // From here the order is fixed: record renamed, directory synced, marker removed, directory
  // synced. The marker may go only once the record is durable, or a crash could leave a directory
  // with neither. With the record at index r, the log ends at r + 3 and so has r + 4 entries.
  const size_t record = at("rename chain-meta.json.tmp chain-meta.json", kept);
  const size_t removed = at("remove .checkpoint-import-in-progress", record);
  EXPECT_EQ(env.log[record + 1], "sync-dir");
  EXPECT_EQ(removed, record + 2);
  EXPECT_EQ(env.log[removed + 1], "sync-dir");
  EXPECT_EQ(env.log.size(), removed + 2);  // the load at the end writes nothing
}

TEST_F(CheckpointImport, AnInterruptedImportLeavesItsMarkerAndEveryLoadRefuses) {
  testing::FaultEnv dry;
  {
    // The dry run imports into a directory of its own, so the real one is still fresh for the
    // import that is meant to fail.
    testing::TempDir other;
    ASSERT_TRUE(store(dry).import_checkpoint_snapshot(other.path(), file(), types::NetworkId::Devnet));
  }
  // The step that would put the record in place; removals are logged but never fail,
  // so they are not steps.
  testing::FaultEnv env;
  // Counts before it checks for the end, so the rename itself is included and fail_at lands on it.
  // This relies on both runs taking the same steps.
  for (const auto& entry : dry.log) {
    if (!entry.starts_with("remove ")) ++env.fail_at;
    if (entry == "rename chain-meta.json.tmp chain-meta.json") break;
  }
  auto r = import(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".checkpoint-import-in-progress"));
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, marker_refusal());
  // Trying again does not repair the directory: the marker stops a second import just as it stops
  // a load.
  auto again = import();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, marker_refusal());
  EXPECT_FALSE(store().is_own_file_trusted(dir.path()));
}

TEST_F(CheckpointImport, ASnapshotTheChainRefusesWritesNothing) {
  types::Hash256 other;
  other.bytes.fill(0xab);
  // The pin at the checkpoint is right, so the snapshot authenticates; the added pin at height 3
  // is what the chain refuses. The directory stays empty because the chain is built before the
  // marker is written.
  auto r = store(Env::posix(), {{kHeight, *archive().hash_at(kHeight)}, {3, other}})
               .import_checkpoint_snapshot(dir.path(), file(), types::NetworkId::Devnet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "checkpoint snapshot does not match the compiled checkpoint: " +
                consensus::ConsensusError::pinned_mismatch(3, snapshot.headers[3].hash, other).to_string());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A failure at any step of the import, reported (the call fails once) or a crash (it and
// everything after fail, and what was not synced is lost): the directory loads as the
// fresh one it was, or is refused for the interrupted import, or (only once the marker
// is gone) loads as the complete import. Never anything else.
TEST_F(CheckpointImport, AFailureAtAnyStepLeavesTheOldDirectoryOrTheMarker) {
  const Chain want = expected();
  for (bool crash : {false, true}) {
    int fresh = 0, refused = 0, complete = 0;
    // There is no upper bound: the loop ends when the step number passes the last step and the
    // import succeeds, so new steps are covered without a change here.
    for (int step = 1;; ++step) {
      SCOPED_TRACE(::testing::Message() << (crash ? "crash" : "failure") << " at step " << step);
      std::filesystem::remove_all(dir.path());
      std::filesystem::create_directory(dir.path());
      testing::FaultEnv env;
      (crash ? env.crash_at : env.fail_at) = step;
      auto r = import(env);
      // Unsynced data is dropped before the load, which then sees what the disk would hold after
      // the crash.
      if (crash) env.drop_unsynced();
      auto loaded = load();
      if (r) {
        ASSERT_TRUE(loaded) << loaded.error().message;
        test_support::expect_same_chain(*loaded, want);
        break;  // no step left to fail
      }
      EXPECT_EQ(r.error().kind, StorageError::Kind::Io) << r.error().message;
      if (!loaded) {
        EXPECT_EQ(loaded.error().message, marker_refusal());
        ++refused;
      } else if (loaded->block_count() == 0) {
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // so a new import may start
        ++fresh;
      } else {
        // An imported chain has a nonzero block count although it stores no bodies, which is how
        // this branch is told from a fresh directory.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".checkpoint-import-in-progress"));
        test_support::expect_same_chain(*loaded, want);
        ++complete;
      }
    }
    SCOPED_TRACE(crash ? "crash" : "failure");
    EXPECT_EQ(fresh, 1);  // the marker's creation
    // A loose lower bound, so the test need not know the exact number of steps but still notices
    // if most of them stopped being exercised.
    EXPECT_GT(refused, 10);
    // When the last sync fails, the call reports an error although the record is in place and the
    // marker gone, so an error does not always mean that nothing was imported.
    EXPECT_EQ(complete, 1);  // the last directory sync
  }
}

}  // namespace
}  // namespace quintaros::storage
