// The chain-moving commands of the real quintarosd: snapshot export and import in both
// encodings, every import refusal leaving the target as it was, migration to binary and
// the stalled-fork reset, with their exact report lines.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/store_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quintaros::quintarosd_app {
namespace {

namespace fs = std::filesystem;
using quintaros::testing::lines_of;
using quintaros::testing::Outcome;
using quintaros::testing::read_file;
using quintaros::testing::write_file;

// The devnet genesis hash in lower case, as the reports and the snapshot manifest print it. The
// exact text matters, since an import compares it letter for letter.
constexpr std::string_view kGenesis = "fd82ac4e432632752a7aa45c6726de7c47a0479335a6441577c9e32d56c884c5";

// Everything in a directory but the lock file, which every command rewrites.
std::map<std::string, std::string> contents(const fs::path& dir) {
  // The map sorts by name, so two results compare equal whatever order the directory was read in.
  // A missing directory gives an empty map. A subdirectory is recorded by name only, so a change
  // inside one does not show.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() == ".quintaros-lock") continue;
    out[e.path().filename()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  return out;
}

// The value of a report line "label...... value".
std::string field(const std::string& report, const std::string& label) {
  std::smatch m;
  // The label has to start the report or a line, so "tip" does not match inside "previous_tip". At
  // least one dot and a space must follow, and the value runs to the end of the line:
  // "blocks......... 3" gives "3". An absent label gives a marker that names it, which then shows
  // up in the failed comparison.
  if (!std::regex_search(report, m, std::regex("(^|\n)" + label + "\\.+ ([^\n]*)"))) return "<missing " + label + ">";
  return m[2];
}

// Runs the real program against directories that belong to one test. The runs of a test share the
// same HOME, so whatever one command keeps there is found by the next, while data directories and
// snapshots go under the work folder.
class ChainCommands : public ::testing::Test {
 public:
  quintaros::testing::TempDir home;
  quintaros::testing::TempDir work;

  Outcome run(const std::vector<std::string>& args) const {
    return quintaros::testing::run_program(std::string(QUINTAROS_BIN_DIR) + "/quintarosd", args,
                                           {{"HOME", home.path().string()}});
  }
  // A devnet chain of `blocks` mined into a new directory of the given encoding.
  fs::path mined(const std::string& name, uint32_t blocks, bool json = false) const {
    const fs::path dir = work.path() / name;
    fs::create_directories(dir);
    // The encoding is chosen by the file that is already there: an empty "blocks.jsonl" makes the
    // program store JSON lines, and without it the chain goes to "blocks.bin". It therefore has to
    // be written before the first command runs.
    if (json) write_file(dir / "blocks.jsonl", "");
    const auto o = run({"--datadir", dir.string(), "mine", "--blocks", std::to_string(blocks)});
    // EXPECT, not ASSERT, because the fatal form returns without a value and does not compile in a
    // function that returns a path.
    EXPECT_EQ(o.status, 0) << o.err;
    return dir;
  }
  // Like run, but started in `cwd`, so that a relative --datadir resolves against a folder the
  // test controls. The time argument has to be spelled out because the working directory comes
  // after it.
  Outcome run_in(const fs::path& cwd, const std::vector<std::string>& args) const {
    return quintaros::testing::run_program(std::string(QUINTAROS_BIN_DIR) + "/quintarosd", args,
                                           {{"HOME", home.path().string()}}, std::chrono::seconds(120), cwd.string());
  }
  std::string status_of(const fs::path& dir) const {
    const auto o = run({"--datadir", dir.string(), "status"});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }
};

TEST_F(ChainCommands, ExportThenImportInEveryEncoding) {
  // All four pairs of source and target encoding are run, because the snapshot takes the source's
  // encoding and the import has to convert it when the target uses the other one.
  for (bool source_json : {false, true}) {
    for (bool target_json : {false, true}) {
      SCOPED_TRACE(fmt::format("source {} target {}", source_json ? "json" : "binary", target_json ? "json" : "binary"));
      // fmt prints a bool as a word, so a JSON source with a binary target uses "srctruefalse",
      // "snaptruefalse" and "dsttruefalse". No round meets the directories of another.
      const std::string tag = fmt::format("{}{}", source_json, target_json);
      const fs::path source = mined("src" + tag, 3, source_json);
      // Taken before the export, this status is the reference for the import's own report and for
      // the target's later status.
      const std::string before = status_of(source);
      const auto meta = nlohmann::json::parse(read_file(source / "chain-meta.json"));

      const fs::path snap = work.path() / ("snap" + tag);
      const auto exported = run({"--datadir", source.string(), "export-snapshot", "--out", snap.string()});
      ASSERT_EQ(exported.status, 0) << exported.err;
      EXPECT_EQ(exported.out, fmt::format("wrote.......... {}\nblocks......... 3\ntip............ {}\ngenesis........ {}\n"
                                          "network........ Devnet\nverify......... importer re-checks PoW and supply\n",
                                          snap.string(), meta["validated_tip"].get<std::string>(), kGenesis));
      const std::string chain_name = source_json ? "blocks.jsonl" : "blocks.bin";
      // The chain file is copied byte for byte under its own name; the export does not convert it.
      EXPECT_EQ(read_file(snap / chain_name), read_file(source / chain_name));
      // ordered_json keeps the keys in file order, so comparing the dump checks their order as
      // well as their values. The doubled braces in the expected text are fmt's escapes for single
      // ones.
      const auto manifest = nlohmann::ordered_json::parse(read_file(snap / "snapshot.json"));
      EXPECT_EQ(manifest.dump(), fmt::format(R"({{"v":1,"network":"devnet","genesis":"{}","tip":"{}","blocks":3,"format":"{}"}})",
                                             kGenesis, meta["validated_tip"].get<std::string>(), source_json ? "json" : "binary"));

      const fs::path target = work.path() / ("dst" + tag);
      fs::create_directories(target);
      if (target_json) write_file(target / "blocks.jsonl", "");
      const auto imported = run({"--datadir", target.string(), "import-snapshot", "--from", snap.string()});
      ASSERT_EQ(imported.status, 0) << imported.err;
      const auto lines = lines_of(imported.out);
      // Fatal, so that lines[0] to lines[2] are not read from a shorter report.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[0], "importing...... " + snap.string());
      EXPECT_EQ(lines[1], "verify......... full PoW + supply (not trusted)");
      // The empty "blocks.jsonl" that chose the target's encoding is kept in a backup.
      EXPECT_EQ(lines[2].starts_with("backup......... "), target_json) << lines[2];
      // The backup line pushes the rest of the report down by one, so this line has index 3 for a
      // JSON target and 2 for a binary one.
      EXPECT_EQ(lines[target_json ? 3 : 2], "coin........... QUINTAROSCOIN (TAVRO)");
      // The import report must give the same values as the status of the source chain, so blocks,
      // supply and hashes survive the trip through the snapshot.
      for (const std::string label : {"blocks", "tip", "genesis", "minted", "circulating", "supply_check"}) {
        EXPECT_EQ(field(imported.out, label), field(before, label)) << label;
      }
      // The target's encoding wins over the snapshot's: a "blocks.jsonl" snapshot imported into a
      // directory without one ends up binary.
      EXPECT_EQ(storage::codec::detect(storage::Env::posix(), target), target_json ? storage::codec::Format::Json : storage::codec::Format::Binary);
      // Saved with this installation's record: the next start trusts the file.
      EXPECT_TRUE(storage::test_support::test_store().is_own_file_trusted(target));
      // A new process loads the directory from disk here, so the tip must have been saved and not
      // just reported.
      EXPECT_EQ(field(status_of(target), "tip"), field(before, "tip"));
      for (const auto& [name, _] : contents(target)) {
        EXPECT_FALSE(name.starts_with(".import-staging-")) << name;
        if (!target_json) {
          EXPECT_FALSE(name.starts_with("recovery-backup-")) << name;  // nothing was replaced
        }
      }
    }
  }
}

TEST_F(ChainCommands, ImportOverAChainKeepsTheOldOneInABackup) {
  // Chains of 3 and 2 blocks have different tips, so the last tip comparison can tell the imported
  // chain from the old one.
  const fs::path source = mined("src", 3);
  const fs::path target = mined("dst", 2);
  // Has to be read before the import, which replaces these files. The lookups below use at(),
  // which throws if a file was not there to begin with.
  const auto old = contents(target);
  ASSERT_EQ(run({"--datadir", source.string(), "export-snapshot", "--out", (work.path() / "snap").string()}).status, 0);
  const auto o = run({"--datadir", target.string(), "import-snapshot", "--from", (work.path() / "snap").string()});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string backup = field(o.out, "backup");
  EXPECT_TRUE(fs::path(backup).filename().string().starts_with("recovery-backup-")) << o.out;
  EXPECT_EQ(read_file(fs::path(backup) / "blocks.bin"), old.at("blocks.bin"));
  EXPECT_EQ(read_file(fs::path(backup) / "chain-meta.json"), old.at("chain-meta.json"));
  // The seed file is not part of the chain: it stays in the data directory unchanged while the
  // chain files around it are swapped.
  EXPECT_EQ(read_file(target / "miner.seed"), old.at("miner.seed"));
  EXPECT_EQ(field(o.out, "tip"), field(status_of(source), "tip"));
  // The journal may not outlive a finished import.
  EXPECT_FALSE(fs::exists(target / ".recovery-journal.json"));
}

// What earlier runs left behind: staging folders of killed imports are cleared, and a
// kept checkpoint snapshot leaves with the chain it bootstrapped.
TEST_F(ChainCommands, ImportClearsStaleStagingAndMovesTheCheckpointMarkerWithTheChain) {
  const fs::path source = mined("src", 3);
  const fs::path snap = work.path() / "snap";
  ASSERT_EQ(run({"--datadir", source.string(), "export-snapshot", "--out", snap.string()}).status, 0);
  const fs::path target = mined("dst", 2);
  // Stands for an import killed midway: the staging folder already holds a complete chain file,
  // and it must be cleared all the same.
  fs::create_directories(target / ".import-staging-17-0");
  write_file(target / ".import-staging-17-0" / "blocks.bin", read_file(source / "blocks.bin"));
  fs::create_directories(target / "recovery-backup-17-1");  // made by the same killed run, still empty
  // A backup with something in it has to survive. Only the empty backup folder above may be
  // removed, since this one could be the last copy of a chain.
  fs::create_directories(target / "recovery-backup-16-0");
  write_file(target / "recovery-backup-16-0" / "blocks.bin", "an older chain");
  write_file(target / "checkpoint-wallet-v3.bin", "kept snapshot");
  // The marker file alone, whatever its content, makes status report the earlier history as not
  // counted. Checking this first proves that the marker was noticed before the import.
  ASSERT_NE(status_of(target).find("unknown (pre-checkpoint history not counted)"), std::string::npos);

  const auto o = run({"--datadir", target.string(), "import-snapshot", "--from", snap.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& [name, _] : contents(target)) EXPECT_FALSE(name.starts_with(".import-staging-")) << name;
  EXPECT_FALSE(fs::exists(target / "recovery-backup-17-1"));
  EXPECT_EQ(read_file(target / "recovery-backup-16-0" / "blocks.bin"), "an older chain");
  EXPECT_FALSE(fs::exists(target / "checkpoint-wallet-v3.bin"));
  // The marker moves into the backup together with the old chain instead of being deleted, so the
  // backup still holds what belonged to that chain.
  EXPECT_EQ(read_file(fs::path(field(o.out, "backup")) / "checkpoint-wallet-v3.bin"), "kept snapshot");
  // The source never had a marker, so equal values show that the imported chain is no longer
  // reported as starting from a checkpoint.
  EXPECT_EQ(field(status_of(target), "kernels"), field(status_of(source), "kernels"));
}

TEST_F(ChainCommands, FailedImportsLeaveTheTargetAsItWas) {
  const fs::path source = mined("src", 3);
  const fs::path snap = work.path() / "snap";
  ASSERT_EQ(run({"--datadir", source.string(), "export-snapshot", "--out", snap.string()}).status, 0);
  // The intact manifest and chain are kept in memory, so each case can start from a good snapshot
  // and spoil one thing.
  const std::string good_manifest = read_file(snap / "snapshot.json");
  const std::string good_chain = read_file(snap / "blocks.bin");
  const std::string tip = nlohmann::json::parse(good_manifest)["tip"];

  struct Case {
    std::string name;
    // Runs after the snapshot has been restored and before the import. These functions capture by
    // reference, which works because they are called while the test's locals still exist.
    std::function<void()> spoil;
    std::vector<std::string> from;  // empty: the snapshot directory
    std::string err_prefix;
    std::string network = "devnet";
  };
  // Starts from the good manifest each time, so exactly one key differs from a valid snapshot and
  // the refusal can be traced to it.
  auto manifest_with = [&](const std::string& key, nlohmann::json value) {
    auto m = nlohmann::ordered_json::parse(good_manifest);
    m[key] = value;
    write_file(snap / "snapshot.json", m.dump(2));
  };
  const fs::path target = mined("dst", 2);
  const std::vector<Case> cases = {
      {"another network", [&] { manifest_with("network", "testnet"); }, {},
       "Error: snapshot is Testnet but Devnet was requested\n"},
      {"another tip", [&] { manifest_with("tip", std::string(64, 'a')); }, {},
       fmt::format("Error: imported tip {} != snapshot tip {}\n", tip, std::string(64, 'a'))},
      {"upper-case genesis", [&] {
         // The same hash in other letter case is still refused, because the manifest value is
         // compared as text.
         std::string g(kGenesis);
         for (auto& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         manifest_with("genesis", g);
       }, {}, fmt::format("Error: imported genesis {} != snapshot genesis FD82AC4E432632752A7AA45C6726DE7C47A0479335A6441577C9E32D56C884C5 in {}\n",
                          kGenesis, (snap / "snapshot.json").string())},
      {"a block that fails its proof of work", [&] {
         // The last byte of the first record's header region: the block no longer hashes to its work.
         std::string c = good_chain;
         // Flipping one bit changes the byte whatever its value was. The work is done on a copy,
         // so good_chain stays usable for the later cases.
         c[40] = static_cast<char>(c[40] ^ 0x01);
         write_file(snap / "blocks.bin", c);
       }, {}, "Error: "},
      {"a torn chain file", [&] { write_file(snap / "blocks.bin", good_chain.substr(0, good_chain.size() / 2)); }, {}, "Error: "},
      {"no chain file", [&] { fs::remove(snap / "blocks.bin"); }, {},
       fmt::format("Error: no blocks.bin or blocks.jsonl at {}\n", snap.string())},
      {"the data directory itself", [] {}, {target.string()},
       "Error: --from names the data directory itself; import from a snapshot directory elsewhere\n"},
      {"a target of another network", [&] { fs::remove(snap / "snapshot.json"); }, {},
       "Error: datadir holds a devnet chain but testnet was requested\n", "testnet"},
      {"an empty chain file", [&] { write_file(snap / "blocks.bin", ""); }, {},
       fmt::format("Error: the chain file {} is empty \u2014 nothing to import\n", (snap / "blocks.bin").string())},
      {"a chain file linked to /dev/zero", [&] {
         // A symlink cannot be created over an existing name, so the regular file has to go first.
         // The refusal must come before any reading, because /dev/zero never ends.
         fs::remove(snap / "blocks.bin");
         fs::create_symlink("/dev/zero", snap / "blocks.bin");
       }, {}, fmt::format("Error: {} is not a regular file; refusing\n", (snap / "blocks.bin").string())},
  };
  // One reference for all the cases: damage done by an early case would also fail the later ones.
  // The status calls in between must leave the files alone too, or the comparison would break
  // without any import at fault.
  const auto before = contents(target);
  const std::string tip_before = field(status_of(target), "tip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(snap / "snapshot.json", good_manifest);
    // Removing the name first means that a link left there is replaced and not written through.
    // For a case that left no file, remove simply returns false.
    fs::remove(snap / "blocks.bin");
    write_file(snap / "blocks.bin", good_chain);
    c.spoil();
    const std::string from = c.from.empty() ? snap.string() : c.from[0];
    const auto o = run({"--datadir", target.string(), "--network", c.network, "import-snapshot", "--from", from});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    // Besides changed files this catches additions, so a refused import may not leave a staging or
    // backup folder behind either.
    EXPECT_EQ(contents(target), before);
    EXPECT_EQ(field(status_of(target), "tip"), tip_before);
  }
}

TEST_F(ChainCommands, ExportCopiesOnlyTheValidatedBytes) {
  const fs::path source = mined("src", 3);
  const auto meta = nlohmann::json::parse(read_file(source / "chain-meta.json"));
  const uint64_t validated = meta["validated_bytes"];
  const std::string file = read_file(source / "blocks.bin");
  // The rest of the test needs a file that ends exactly at the recorded length; only then are the
  // bytes added below the unvalidated part.
  ASSERT_EQ(file.size(), validated);
  // A tail the node appended but never recorded: a whole block's record, repeated.
  write_file(source / "blocks.bin", file + file.substr(0, 200));
  const fs::path snap = work.path() / "snap";
  const auto o = run({"--datadir", source.string(), "export-snapshot", "--out", snap.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  // The snapshot equals the file as it was before the tail was added, so the export stops at
  // validated_bytes and not at the end of the file.
  EXPECT_EQ(read_file(snap / "blocks.bin"), file);
  // The target directory does not exist yet; the import has to create it.
  const auto imported = run({"--datadir", (work.path() / "dst").string(), "import-snapshot", "--from", snap.string()});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(field(imported.out, "blocks"), "3");
}

TEST_F(ChainCommands, ExportRefusals) {
  const fs::path snap = work.path() / "snap";
  struct Case {
    std::string name;
    // Builds the directory to export from and returns its path. It is called inside the loop, so
    // its programs run under that case's trace.
    std::function<fs::path()> make;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"pruned", [&] {
         // Only the flag in the record changes and the chain file stays whole, so the refusal
         // rests on the flag and not on missing blocks.
         auto d = mined("pruned", 2);
         auto m = nlohmann::ordered_json::parse(read_file(d / "chain-meta.json"));
         m["pruned"] = true;
         write_file(d / "chain-meta.json", m.dump(2));
         return d;
       }, "Error: this datadir is pruned \u2014 it cannot export a full snapshot. Resync from an archive node (a seed) first\n"},
      {"no record", [&] {
         auto d = mined("norecord", 2);
         fs::remove(d / "chain-meta.json");
         return d;
       }, "Error: no chain-meta.json \u2014 run the node once\n"},
      {"no chain file", [&] {
         // Neither the chain file nor the record exists here, and the message names the chain
         // file, so that check comes before the one for "chain-meta.json".
         fs::create_directories(work.path() / "empty");
         return work.path() / "empty";
       }, fmt::format("Error: no blocks.bin in {}\n", (work.path() / "empty").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = c.make();
    const auto o = run({"--datadir", dir.string(), "export-snapshot", "--out", snap.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    // A refused export may not even create its output directory. The cases share one path, so a
    // leftover would also fail the following ones.
    EXPECT_FALSE(fs::exists(snap));
  }
  const auto self = mined("self", 1);
  const auto o = run({"--datadir", self.string(), "export-snapshot", "--out", self.string()});
  EXPECT_EQ(o.err, "Error: --out names the data directory itself; export into another directory\n");
}

TEST_F(ChainCommands, MigrationToBinary) {
  const fs::path dir = mined("json", 4, true);
  // The original text is kept to show later that the renamed file is the same to the byte.
  const std::string jsonl = read_file(dir / "blocks.jsonl");
  const auto meta_before = nlohmann::ordered_json::parse(read_file(dir / "chain-meta.json"));
  const std::string status_before = status_of(dir);

  const auto o = run({"--datadir", dir.string(), "migrate-storage"});
  ASSERT_EQ(o.status, 0) << o.err;
  const uint64_t before = jsonl.size();
  const uint64_t after = fs::file_size(dir / "blocks.bin");
  // Fatal because the sizes are unsigned: if the binary file were larger, before - after would
  // wrap around to a huge number in the expected report.
  ASSERT_LT(after, before);
  // One MB is 1048576 bytes, shown with one decimal: 1572864 bytes print as "1.5", and anything
  // below about 52000 bytes prints as "0.0".
  auto mb = [](uint64_t b) { return fmt::format("{:.1f}", static_cast<double>(b) / 1048576.0); };
  // The percentage is the saved share of the old size: 4000 bytes shrinking to 1000 give 75.0 %.
  // It is worked out from the byte counts, not from the rounded MB values.
  EXPECT_EQ(o.out, fmt::format("datadir........ {}\nnote........... stop `quintarosd run` first\nbefore......... {} MB\n"
                               "after.......... {} MB\nsaved.......... {} MB ({:.1f} %)\n"
                               "verified....... every block hash matched before the swap\n"
                               "kept........... blocks.jsonl.pre-binary \u2014 delete when happy\n",
                               dir.string(), mb(before), mb(after), mb(before - after),
                               100.0 * static_cast<double>(before - after) / static_cast<double>(before)));
  EXPECT_FALSE(fs::exists(dir / "blocks.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "blocks.bin.tmp"));
  EXPECT_EQ(read_file(dir / "blocks.jsonl.pre-binary"), jsonl);

  // The same blocks, hash for hash.
  auto old_blocks = storage::codec::read_blocks(storage::Env::posix(), dir / "blocks.jsonl.pre-binary", storage::codec::Format::Json);
  auto new_blocks = storage::codec::read_blocks(storage::Env::posix(), dir / "blocks.bin", storage::codec::Format::Binary);
  // Both reads must have succeeded before the results are dereferenced.
  ASSERT_TRUE(old_blocks && new_blocks);
  ASSERT_EQ(old_blocks->size(), 4u);
  ASSERT_EQ(new_blocks->size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*old_blocks)[i].hash(), (*new_blocks)[i].hash());

  // Only validated_bytes changed, and the record still vouches for the new file.
  auto meta_after = nlohmann::ordered_json::parse(read_file(dir / "chain-meta.json"));
  EXPECT_EQ(meta_after["validated_bytes"], after);
  // Putting the old length back lets a single comparison of the whole record reveal a change in
  // any other key.
  meta_after["validated_bytes"] = meta_before["validated_bytes"];
  EXPECT_EQ(meta_after, meta_before);
  EXPECT_TRUE(storage::test_support::test_store().is_own_file_trusted(dir));
  EXPECT_EQ(field(status_of(dir), "tip"), field(status_before, "tip"));

  // With "blocks.jsonl" renamed away, a second migration has nothing to convert and must say so.
  const auto again = run({"--datadir", dir.string(), "migrate-storage"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: this datadir is already binary\n");
}

// Whatever follows the validated bytes of "blocks.jsonl", the migrated directory loads,
// with the blocks the old file would have loaded.
TEST_F(ChainCommands, MigrationLoadsAfterwardsWhateverFollowsTheValidatedBytes) {
  const fs::path base = mined("base", 4, true);
  const std::string validated = read_file(base / "blocks.jsonl");
  // The fifth block is mined on a copy, so its file begins with the four validated lines of the
  // base and the base itself stays at four.
  fs::copy(base, work.path() / "longer", fs::copy_options::recursive);
  ASSERT_EQ(run({"--datadir", (work.path() / "longer").string(), "mine", "--blocks", "1"}).status, 0);
  const std::string five = read_file(work.path() / "longer" / "blocks.jsonl");
  // The search starts at size - 2 to skip the newline that ends the file. For "a\nb\n" it starts
  // at index 2, finds the newline at index 1 and returns "b\n".
  const std::string last_line = validated.substr(validated.rfind('\n', validated.size() - 2) + 1);
  struct Case {
    std::string name;
    std::string file;
    std::string blocks;
  };
  // The expected count grows only when the extra bytes form a block that extends the chain. The
  // torn line is the first 100 bytes after the validated part of the longer file, so it has to be
  // dropped.
  const std::vector<Case> cases = {
      {"nothing after the validated bytes", validated, "4"},
      {"a valid extra block", five, "5"},
      {"an invalid extra block", validated + last_line, "4"},  // the tip again: it does not extend the chain
      {"a torn line", validated + five.substr(validated.size(), 100), "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the vector, so the pointer difference is the case's
    // index, giving "m-0" to "m-3".
    const fs::path dir = work.path() / ("m-" + std::to_string(&c - cases.data()));
    fs::copy(base, dir, fs::copy_options::recursive);
    // Only the chain file is replaced. The copied record still gives the length of four blocks, so
    // everything after that counts as unvalidated.
    write_file(dir / "blocks.jsonl", c.file);
    const auto o = run({"--datadir", dir.string(), "migrate-storage"});
    EXPECT_EQ(o.status, 0) << o.err;
    // A plain condition keeps a failure from printing both chain files in full.
    EXPECT_TRUE(read_file(dir / "blocks.jsonl.pre-binary") == c.file);  // kept unchanged
    // The second start sees whatever the first one wrote, so the count must be stable and not just
    // right once.
    for (int start = 0; start < 2; ++start) {
      EXPECT_EQ(field(status_of(dir), "blocks"), c.blocks) << "start " << start;
    }
  }
}

TEST_F(ChainCommands, MigrationRefusals) {
  const fs::path empty = work.path() / "empty";
  fs::create_directories(empty);
  // A lone newline makes the file one byte long without holding a block; emptiness is judged by
  // blocks, not by size.
  write_file(empty / "blocks.jsonl", "\n");
  const auto o = run({"--datadir", empty.string(), "migrate-storage"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: the chain file is empty \u2014 nothing to convert\n");
  // The refusal may leave neither a temporary nor a finished binary file, since an empty
  // "blocks.bin" would change the directory's encoding.
  EXPECT_FALSE(fs::exists(empty / "blocks.bin.tmp"));
  EXPECT_FALSE(fs::exists(empty / "blocks.bin"));
  // A directory that was never created has no "blocks.jsonl", and that alone is enough for the
  // same answer as a migrated one.
  const auto none = run({"--datadir", (work.path() / "none").string(), "migrate-storage"});
  EXPECT_EQ(none.err, "Error: this datadir is already binary\n");
}

// A trailing separator or "." component makes the system follow a link; the refusal
// must still see it.
TEST_F(ChainCommands, RecoverStalledForkChecksTheDatadirAsTheLastNameItself) {
  const fs::path real = mined("real", 2);
  fs::create_directory_symlink(real, work.path() / "link");
  // The braces are filled in by hand in the loop, with the path exactly as it was typed.
  const std::string link_refusal = "Error: --datadir {} is a symlink; refusing to follow it\n";
  struct Row {
    std::string datadir;  // relative to the work folder
    std::string err;      // empty: the reset succeeds
  };
  const std::vector<Row> rows = {
      {"d1", ""}, {"d2/", ""}, {"link", link_refusal}, {"link/", link_refusal}, {"./link/.", link_refusal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.datadir);
    // Cutting to two characters turns "d2/" into "d2", so the directory is made under its plain
    // name and only the command sees the trailing slash.
    if (row.err.empty()) mined(row.datadir.substr(0, 2), 2);
    // Has to start in the work folder, because the rows are relative paths and a leading "./" must
    // reach the program as written.
    const auto o = run_in(work.path(), {"--datadir", row.datadir, "--network", "devnet", "recover-stalled-fork", "--force"});
    if (row.err.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(field(status_of(work.path() / row.datadir), "blocks"), "0");
    } else {
      EXPECT_EQ(o.status, 1);
      std::string err = row.err;
      // The message repeats the argument unnormalized: for "./link/." it names "./link/." and not
      // "link".
      err.replace(err.find("{}"), 2, row.datadir);
      EXPECT_EQ(o.err, err);
    }
    EXPECT_EQ(field(status_of(real), "blocks"), "2");  // the link's target is never reset
  }
}

TEST_F(ChainCommands, RecoverStalledForkReport) {
  const fs::path dir = mined("stalled", 3);
  // Read before the reset, which moves the record into the backup.
  const std::string tip = nlohmann::json::parse(read_file(dir / "chain-meta.json"))["validated_tip"];
  const auto o = run({"--datadir", dir.string(), "--network", "devnet", "recover-stalled-fork", "--force"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The backup's name is picked by the program, so it is taken from the report and put back into
  // the expected text. That it names a real folder is checked separately below.
  const std::string backup = field(o.out, "backup");
  EXPECT_EQ(o.out, fmt::format("datadir........ {0}\nnetwork........ devnet\nformat......... Binary\n"
                               "previous_tip... {1} (height 3)\nbackup......... {2}\nbacked_up...... blocks.bin, chain-meta.json\n"
                               "genesis........ {3}\nwallet......... untouched\nstatus......... reset to a fresh genesis\n"
                               "next........... resync WITHOUT mining first \u2014 start the node,\n"
                               "                let it reach the network tip, then start mining:\n"
                               "                  quintarosd --datadir {0} --network devnet run --connect <peer>\n",
                               dir.string(), tip, backup, kGenesis));
  EXPECT_TRUE(fs::exists(fs::path(backup) / "blocks.bin"));
  // The wallet line of the report is borne out on disk: the seed file is still in the data
  // directory.
  EXPECT_TRUE(fs::exists(dir / "miner.seed"));
  // The genesis is not counted as a block, so a fresh chain reports 0, just as the one mined above
  // reported height 3.
  EXPECT_EQ(field(status_of(dir), "blocks"), "0");
}

}  // namespace
}  // namespace quintaros::quintarosd_app
