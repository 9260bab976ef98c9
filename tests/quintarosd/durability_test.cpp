// What reaches stable storage: migration and snapshot export under a file system that
// records every write, sync and rename, and loses whatever was never synced when the
// process dies at a chosen step.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>

#include "quintarosd/snapshot_commands.h"
#include "storage/data_files.h"
#include "storage/recovery.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/fault_env.h"
#include "storage/store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::quintarosd_app {
namespace {

namespace fs = std::filesystem;

// Tests use this in two ways: with a FaultEnv for the command being examined, and with the real
// file system for preparing data and checking the result. Set-up and checks thus add nothing to
// the log or to the step count.
storage::StoreOptions options(storage::Env& env) {
  storage::StoreOptions o = storage::test_support::test_options(env);
  o.replay_threads = 2;
  return o;
}

// A four-block devnet chain saved as JSON lines.
void save_json_chain(const fs::path& dir) {
  // The blocks.jsonl put here before the save is what steers it to JSON lines.
  // SnapshotExportSyncsWhatItWrites saves without one and finds blocks.bin in its export. The
  // fatal assertion leaves only this helper, so a caller carries on after it fails.
  fs::create_directories(dir);
  quintaros::testing::write_file(dir / "blocks.jsonl", "");
  ASSERT_TRUE(storage::ChainStore(options(storage::Env::posix())).save(dir, storage::test_support::devnet_chain(4)));
}

// Every entry of a folder: a file's bytes, "<dir>" for a folder.
std::map<std::string, std::string> entries(const fs::path& dir) {
  // An ordered map lets two states of a folder be compared with ==. The contents of subfolders are
  // not looked at, only that they exist.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename()] = e.is_regular_file() ? quintaros::testing::read_file(e.path()) : "<dir>";
  }
  return out;
}

// Gives the index of the first matching entry, so comparing two results compares the order of two
// file system calls. A missing entry fails the test here and yields the log's size, which still
// lets the caller's comparison run.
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
  // Renaming first could leave the final name on bytes that were never synced, and a crash would
  // then lose the chain under its proper name.
  EXPECT_LT(position(log, "sync blocks.bin.tmp"), position(log, "rename blocks.bin.tmp blocks.bin"));
  const size_t swapped = position(log, "rename blocks.jsonl blocks.jsonl.pre-binary");
  // The search starts at the swap because a folder sync made earlier says nothing about this
  // rename. The sync found must come before chain-meta.json is put in place; otherwise the record
  // could survive a crash that undoes the swap it describes.
  const auto dir_sync = std::find(log.begin() + static_cast<long>(swapped), log.end(), "sync-dir");
  ASSERT_NE(dir_sync, log.end());
  EXPECT_LT(static_cast<size_t>(dir_sync - log.begin()), position(log, "rename chain-meta.json.tmp chain-meta.json"));
}

TEST(Durability, AMigrationCutAtAnyStepStillLoadsTheSameChain) {
  const auto tip = storage::test_support::devnet_chain(4).tip_hash();
  // Each round starts from a new folder and lets the process die one step later. The loop ends at
  // the first step where the command succeeds, so the number of file system calls need not be
  // known here. That last round is checked like the others.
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
    // Unsynced data must be dropped before loading. Otherwise the load would see writes that a
    // real crash could have lost, and a missing sync would go unnoticed.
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
  // Renames are themselves changes to the folder, so the export has to finish by syncing it; a
  // rename logged after the final sync would fail here.
  EXPECT_EQ(log.back(), "sync-dir");
}

// The journal path of the three commands that swap chain files (import-snapshot, and the
// reset behind recover-stalled-fork and upgrade-pruned): the journal's write failing for
// want of space, and the process dying at each step. Afterwards the next start loads the
// old chain or the new one, or refuses with a text that is true of the directory: either
// the backup it names holds the originals, or nothing was moved and deleting what it
// names brings the old chain back.
TEST(Durability, TheJournalPathLeavesOldNewOrATruthfulRefusal) {
  const auto old_tip = storage::test_support::devnet_chain(4).tip_hash();
  struct Row {
    std::string operation;
    // The block count expected when the new chain is the one that loads: none after a reset, three
    // from the snapshot. The old chain has four blocks, so the two results cannot be confused.
    uint64_t new_blocks;
  };
  const std::vector<Row> rows = {{"recover-stalled-fork", 0}, {"upgrade-pruned", 0}, {"import-snapshot", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    quintaros::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    const fs::path snap = tmp.path() / "snap";
    ASSERT_TRUE(storage::ChainStore(options(storage::Env::posix())).save(snap, storage::test_support::devnet_chain(3)));
    // Rebuilds the same starting point before each run. wallet.seed is not a chain file; it is
    // there so that the comparison of the whole folder also notices if a failed run touches it.
    auto fresh_dir = [&] {
      fs::remove_all(dir);
      fs::create_directories(dir);
      ASSERT_TRUE(storage::ChainStore(options(storage::Env::posix())).save(dir, storage::test_support::devnet_chain(4)));
      quintaros::testing::write_file(dir / "wallet.seed", "seed");
    };
    auto run = [&](storage::Env& env) -> std::expected<void, types::Error> {
      ::testing::internal::CaptureStdout();
      // Starts out as success. Only the error of the recovery call is carried over, so that
      // commands with different result types can share the checks below.
      std::expected<void, types::Error> r;
      if (row.operation == "import-snapshot") {
        r = import_snapshot_command(dir, types::NetworkId::Devnet, snap, options(env));
      } else if (auto report = storage::recovery::recover_stalled_fork({dir, types::NetworkId::Devnet, true, row.operation},
                                                                       options(env));
                 !report) {
        r = std::unexpected(report.error());
      }
      (void)::testing::internal::GetCapturedStdout();
      return r;
    };
    auto load = [&] { return storage::ChainStore(options(storage::Env::posix())).load_or_new(dir, types::NetworkId::Devnet); };
    auto backups = [&] {
      std::vector<fs::path> out;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("recovery-backup-")) out.push_back(e.path());
      return out;
    };

    // No space for the journal: everything this run made is gone again.
    fresh_dir();
    // A run without faults shows where in the sequence the journal is written. The log counts from
    // 0 and fail_at from 1, so an entry at index 4 is made to fail with fail_at 5. This relies on
    // both runs making the same calls, hence the fresh folder for each.
    quintaros::testing::FaultEnv probe;
    ASSERT_TRUE(run(probe));
    const auto at = std::find_if(probe.log.begin(), probe.log.end(),
                                 [](const std::string& e) { return e.starts_with("append .recovery-journal.json"); });
    ASSERT_NE(at, probe.log.end());
    fresh_dir();
    const auto before = entries(dir);
    quintaros::testing::FaultEnv full;
    full.fail_at = static_cast<int>(at - probe.log.begin()) + 1;
    full.failure = std::make_error_code(std::errc::no_space_on_device);
    auto failed = run(full);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              fmt::format("could not write {}; the datadir was not changed", (dir / ".recovery-journal.json").string()));
    // The message states the outcome for the folder, and the system's reason appears in the longer
    // report, so the two are checked separately.
    EXPECT_NE(failed.error().report().find("No space left on device"), std::string::npos) << failed.error().report();
    EXPECT_TRUE(entries(dir) == before);
    auto kept = load();
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->tip_hash(), old_tip);

    int outcomes[4] = {0, 0, 0, 0};  // old, new, refused with the originals in the backup, refused with nothing moved
    for (int step = 1;; ++step) {
      SCOPED_TRACE(step);
      fresh_dir();
      auto original = entries(dir);
      // Leaves only the chain files, which are the ones a backup is meant to hold. wallet.seed
      // drops out and is not looked for there.
      std::erase_if(original, [](const auto& e) {
        return std::ranges::find(storage::files::kChainFiles, e.first) == std::end(storage::files::kChainFiles);
      });
      quintaros::testing::FaultEnv env;
      env.crash_at = step;
      auto r = run(env);
      env.drop_unsynced();
      auto loaded = load();
      if (loaded) {
        if (loaded->tip_hash() == old_tip) {
          ++outcomes[0];
        } else {
          EXPECT_EQ(loaded->block_count(), row.new_blocks);
          ++outcomes[1];
        }
        // Only a run that reported success ends the loop, and this sits inside the branch where
        // the chain loaded. A command that succeeded but left a folder that refuses to load fails
        // at the assertion below.
        if (r) break;
        continue;
      }
      ASSERT_FALSE(r);
      const std::string& refusal = loaded.error().message;
      EXPECT_TRUE(refusal.starts_with("an interrupted " + row.operation + " was found in ")) << refusal;
      const auto found = backups();
      ASSERT_EQ(found.size(), 1u) << refusal;
      if (refusal.find("Nothing needs restoring") != std::string::npos) {
        // The datadir still holds every original chain file; deleting what the text names brings it back.
        for (const auto& [name, bytes] : original) {
          EXPECT_TRUE(quintaros::testing::read_file(dir / name) == bytes) << name;
        }
        EXPECT_NE(refusal.find("The backup at " + found[0].string() + " holds no chain file"), std::string::npos) << refusal;
        // Follows the advice in the refusal literally. fs::remove deletes a folder only if it is
        // empty and throws otherwise, so the next line also tests the claim that the backup holds
        // nothing.
        fs::remove(dir / ".recovery-journal.json");
        fs::remove(found[0]);
        ++outcomes[3];
      } else {
        EXPECT_NE(refusal.find("The original chain is backed up at " + found[0].string() + "."), std::string::npos) << refusal;
        for (const auto& [name, bytes] : original) {
          // A crash partway through the move leaves some originals in the backup and others still
          // in place. Those absent from the backup are skipped, and the load below shows whether
          // the two halves together give back the old chain.
          if (!fs::exists(found[0] / name)) continue;
          EXPECT_TRUE(quintaros::testing::read_file(found[0] / name) == bytes) << name;
          fs::rename(found[0] / name, dir / name);
        }
        fs::remove(dir / ".recovery-journal.json");
        ++outcomes[2];
      }
      auto restored = load();
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(restored->tip_hash(), old_tip);
    }
    // Each outcome must turn up at least once for each operation. Otherwise a branch above could
    // stop being reached and the test would still pass.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
    EXPECT_GT(outcomes[3], 0);
  }
}

// A full disk: every error names the file being written, and a failed migration takes
// its partial "blocks.bin.tmp" away again, so the space is the node's once more.
TEST(Durability, DiskFullErrorsNameTheFileAndLeaveNoPartialFile) {
  struct Row {
    std::string command;
    std::string failing;   // the Env call that finds the disk full
    std::string written;   // the file the error must name, relative to the folder written
  };
  // The sync rows matter because a full disk may show itself only when the data is flushed. In the
  // last row the failing call is on the temporary, but the error has to name snapshot.json.
  const std::vector<Row> rows = {
      {"migrate-storage", "append blocks.bin.tmp", "blocks.bin.tmp"},
      {"migrate-storage", "sync blocks.bin.tmp", "blocks.bin.tmp"},
      {"export-snapshot", "append blocks.bin.tmp", "blocks.bin.tmp"},
      {"export-snapshot", "sync blocks.bin.tmp", "blocks.bin.tmp"},
      {"export-snapshot", "append snapshot.json.tmp", "snapshot.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " / " + row.failing);
    quintaros::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    const fs::path out = tmp.path() / "snap";
    const bool migrate = row.command == "migrate-storage";
    auto run = [&](storage::Env& env) {
      // A successful migration changes its own source, so the folder is rebuilt before each run.
      // An export only reads from it, and that folder is prepared once, below.
      if (migrate) {
        fs::remove_all(dir);
        save_json_chain(dir);
      }
      ::testing::internal::CaptureStdout();
      auto r = migrate ? migrate_storage_command(dir, options(env))
                       : export_snapshot_command(dir, types::NetworkId::Devnet, out, options(env));
      (void)::testing::internal::GetCapturedStdout();
      return r;
    };
    if (!migrate) {
      fs::create_directories(dir);
      ASSERT_TRUE(storage::ChainStore(options(storage::Env::posix())).save(dir, storage::test_support::devnet_chain(4)));
    }
    quintaros::testing::FaultEnv probe;
    ASSERT_TRUE(run(probe));
    // Clears what the probe exported, so that the failing run meets the same empty target and its
    // calls line up with the probe's log.
    fs::remove_all(out);
    const auto at = std::find(probe.log.begin(), probe.log.end(), row.failing);
    ASSERT_NE(at, probe.log.end());
    quintaros::testing::FaultEnv full;
    full.fail_at = static_cast<int>(at - probe.log.begin()) + 1;
    full.failure = std::make_error_code(std::errc::no_space_on_device);
    auto r = run(full);
    ASSERT_FALSE(r);
    const fs::path named = (migrate ? dir : out) / row.written;
    // The whole message is compared. It is just the path and the system's text, where 28 is the
    // Linux error number for a full device.
    EXPECT_EQ(r.error().message(), fmt::format("{}: No space left on device (os error 28)", named.string()));
    if (migrate) {
      EXPECT_FALSE(fs::exists(dir / "blocks.bin.tmp"));
      // Besides removing the partial file, a failed migration must leave the JSON chain usable, so
      // the old tip is loaded again from the same folder.
      auto loaded = storage::ChainStore(options(storage::Env::posix())).load_or_new(dir, types::NetworkId::Devnet);
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->tip_hash(), storage::test_support::devnet_chain(4).tip_hash());
    } else {
      EXPECT_FALSE(fs::exists(out / "blocks.bin.tmp"));
    }
  }
}

}  // namespace
}  // namespace quintaros::quintarosd_app
