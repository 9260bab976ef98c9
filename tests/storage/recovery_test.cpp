// The stalled-fork reset: its refusals (nothing created), a finished reset in both
// formats, and a crash at every durable step, after which the directory holds either the
// old chain or the finished reset, or is refused by the store with the whole old chain
// in the backup the journal names.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <map>

#include "chain_fixture.h"
#include "fault_env.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/recovery.h"
#include "store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage::recovery {
namespace {

namespace fs = std::filesystem;
using codec::Format;
using quintaros::testing::read_file;
using quintaros::testing::write_file;

// Maps each name to its file content, for comparing a directory before and after. Directories
// appear as "<dir>" and their contents are not looked at.
std::map<std::string, std::string> entries(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  return out;
}

// Directory order is unspecified, so callers rely on the count or on there being a single result.
std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("recovery-backup-")) out.push_back(e.path());
  return out;
}

// Runs each test once per file format. The data directory sits inside the temporary one, so a test
// can place a link beside it. Its initializer uses tmp, which must therefore be declared first.
class Recovery : public ::testing::TestWithParam<Format> {
 public:
  quintaros::testing::TempDir tmp;
  fs::path dir = tmp.path() / "data";

  StoreOptions options(Env& env = Env::posix()) {
    StoreOptions o = test_support::test_options(env);
    o.replay_threads = 2;
    return o;
  }
  // A four-block devnet chain in the parameter's format, with wallet files beside it.
  void SetUp() override {
    fs::create_directories(dir);
    // An empty blocks.jsonl laid down beforehand makes the save choose JSON; without it the save
    // writes the binary format. SetUp is also called again by the loops below after they delete
    // the whole tree, hence create_directories.
    if (GetParam() == Format::Json) write_file(dir / "blocks.jsonl", "");
    ASSERT_TRUE(ChainStore(options()).save(dir, test_support::devnet_chain(4)));
    write_file(dir / "wallet.seed", "seed");
    write_file(dir / "peers.json", "[]");
  }
  // The true is the force flag, without which the reset is refused.
  std::expected<RecoverReport, types::Error> reset(Env& env = Env::posix(), types::NetworkId n = types::NetworkId::Devnet) {
    return recover_stalled_fork({dir, n, true}, options(env));
  }
};

TEST_P(Recovery, RefusalsChangeNothing) {
  const std::string meta = dir.string() + "/chain-meta.json";
  struct Case {
    std::string name;
    std::function<void(Recovery&)> setup;
    RecoverOptions options;
    std::string message;
  };
  // The first row gives an empty directory path and still gets the message about force, so that
  // check comes first. A message ending in "..." is compared as a prefix. The bare "..." of the
  // journal row thus accepts any text, and that row tests just the refusal and the unchanged
  // directory.
  const std::vector<Case> cases = {
      {"no force", [](Recovery&) {}, {{}, types::NetworkId::Devnet, false}, "--force is required"},
      {"a symlinked directory", [](Recovery& t) { fs::create_directory_symlink(t.dir, t.tmp.path() / "link"); },
       {tmp.path() / "link", types::NetworkId::Devnet, true}, fmt::format("--datadir {}/link is not a usable directory", tmp.path().string())},
      {"both chain files", [](Recovery& t) { write_file(t.dir / "blocks.bin", ""); write_file(t.dir / "blocks.jsonl", ""); },
       {dir, types::NetworkId::Devnet, true},
       fmt::format("{} holds both blocks.bin and blocks.jsonl \u2014 an ambiguous mixed-format layout. Refusing to guess which "
                   "is the real chain; resolve it by hand first.", dir.string())},
      {"no chain", [](Recovery& t) {
         for (auto name : kChainFiles) fs::remove(t.dir / name);
       }, {dir, types::NetworkId::Devnet, true},
       fmt::format("no QUINTAROSCOIN chain found in {}. recover-stalled-fork needs an existing datadir with a chain; check --datadir.", dir.string())},
      {"a leftover journal", [](Recovery& t) { write_file(t.dir / ".recovery-journal.json", "{\"backup\":\"/b\"}"); },
       {dir, types::NetworkId::Devnet, true}, "..."},
      {"no record", [](Recovery& t) { fs::remove(t.dir / "chain-meta.json"); }, {dir, types::NetworkId::Devnet, true},
       fmt::format("{} holds chain files but no readable chain-meta.json, so its network and state cannot be confirmed. Refusing to guess.", dir.string())},
      {"network in capitals", [](Recovery& t) { write_file(t.dir / "chain-meta.json", "{\"network\":\"Devnet\",\"genesis_hash\":\"x\"}"); },
       {dir, types::NetworkId::Devnet, true}, meta + " names an unknown network \"Devnet\""},
      {"genesis a number", [](Recovery& t) { write_file(t.dir / "chain-meta.json", "{\"network\":\"devnet\",\"genesis_hash\":7}"); },
       {dir, types::NetworkId::Devnet, true},
       meta + " has no valid genesis_hash; refusing to reset a chain whose identity cannot be confirmed."},
      {"another network", [](Recovery&) {}, {dir, types::NetworkId::Testnet, true},
       "datadir holds a devnet chain but --network testnet was given. Pass the matching --network; refusing to reset a chain for the wrong network."},
      {"upper-case genesis", [](Recovery& t) {
         auto text = read_file(t.dir / "chain-meta.json");
         const std::string g = test_support::devnet_chain(4).genesis_hash().to_string();
         std::string upper = g;
         // The cast to unsigned char is required: toupper is undefined for negative values other
         // than EOF. The changed record shows that the genesis hash is compared with its case.
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         text.replace(text.find(g), g.size(), upper);
         write_file(t.dir / "chain-meta.json", text);
       }, {dir, types::NetworkId::Devnet, true}, "the datadir's recorded genesis FD82AC4E..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    SetUp();
    c.setup(*this);
    // Taken after the row's own change, so the comparison at the end finds just what the reset
    // did. A journal, backup or staging directory left by a refusal would show up as a new entry.
    const auto before = entries(dir);
    auto r = recover_stalled_fork(c.options, options());
    ASSERT_FALSE(r);
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message.substr(0, c.message.size() - 3))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(entries(dir), before);
  }
}

TEST_P(Recovery, ResetKeepsTheFormatAndEverythingButTheChain) {
  // Pruned side files move too.
  write_file(dir / "headers.jsonl", "h");
  // One letter each is no valid side file, which shows that the reset moves them without parsing
  // them.
  write_file(dir / "utxo-horizon.json", "u");
  const auto before = entries(dir);
  // Read now, because the reset moves this record into the backup.
  const auto old_tip = ChainStore(options()).peek_meta(dir);
  auto report = reset();
  ASSERT_TRUE(report) << report.error().report();
  const std::string chain_file(codec::chain_file_name(GetParam()));
  // The order matters to this comparison: the chain file first, the record last.
  EXPECT_EQ(report->moved, (std::vector<std::string>{chain_file, "headers.jsonl", "utxo-horizon.json", "chain-meta.json"}));
  EXPECT_EQ(report->format, GetParam());
  ASSERT_TRUE(report->previous_tip);
  EXPECT_EQ(report->previous_tip->validated_tip, old_tip->validated_tip);
  EXPECT_EQ(report->previous_tip->block_count, 4u);
  EXPECT_EQ(report->genesis, test_support::devnet_chain(4).genesis_hash().to_string());
  // Compares bytes with the state before the reset, so the backup holds the files unaltered.
  for (const auto& name : report->moved) EXPECT_EQ(read_file(report->backup / name), before.at(name)) << name;

  const auto after = entries(dir);
  for (auto name : {"wallet.seed", "peers.json", "install-id"}) EXPECT_EQ(after.at(name), before.at(name)) << name;
  EXPECT_FALSE(after.contains("headers.jsonl"));
  EXPECT_FALSE(after.contains(".recovery-journal.json"));
  for (const auto& [name, _] : after) EXPECT_FALSE(name.starts_with(".recovery-staging-")) << name;
  EXPECT_EQ(codec::detect(Env::posix(), dir), GetParam());
  auto loaded = ChainStore(options()).load_or_new(dir, types::NetworkId::Devnet);
  ASSERT_TRUE(loaded);
  // The genesis is not counted, so a fresh chain has zero blocks.
  EXPECT_EQ(loaded->block_count(), 0u);
  EXPECT_TRUE(ChainStore(options()).is_own_file_trusted(dir));

  // A second reset finds the fresh genesis and resets it into another backup.
  auto second = reset();
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_NE(second->backup, report->backup);
  ASSERT_TRUE(second->previous_tip);
  EXPECT_EQ(second->previous_tip->block_count, 0u);
  EXPECT_EQ(backups(dir).size(), 2u);
}

// Repeats the reset with the crash one step later each time, until a run reports success. After
// each crash the directory is opened through the real file system, as a restart would, and sorted
// into one of three outcomes.
TEST_P(Recovery, ACrashAtAnyStepLeavesTheOldChainOrTheResetNeverNeither) {
  const auto old_tip = test_support::devnet_chain(4).tip_hash();
  int outcomes[3] = {0, 0, 0};  // old chain, refused with a full backup, finished
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    fs::remove_all(tmp.path());
    SetUp();
    const auto original = entries(dir);  // the record names this run's fresh install-id
    quintaros::testing::FaultEnv env;
    env.crash_at = step;
    auto r = reset(env);
    // Comes before the store looks at the directory, so that the load meets what a crash leaves
    // behind and not writes that were still unsynced.
    env.drop_unsynced();
    const ChainStore store(options());
    auto loaded = store.load_or_new(dir, types::NetworkId::Devnet);
    // Success means that the crash point lies beyond the last step, so there is nothing further to
    // try and the loop ends.
    if (r) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->block_count(), 0u);
      ++outcomes[2];
      break;
    }
    if (loaded) {
      // Either nothing was moved yet, or everything was installed and the journal is gone.
      if (loaded->block_count() == 4) {
        EXPECT_EQ(loaded->tip_hash(), old_tip);
        ++outcomes[0];
      } else {
        // The reset reported an error although its work was complete: a crash after the journal
        // was removed must still load as the new, empty chain.
        EXPECT_EQ(loaded->block_count(), 0u);
        ++outcomes[2];
      }
      continue;
    }
    // Refused: the journal is there and names the backup, which with the data directory
    // still holds every original chain file whole. Restoring it by hand brings the chain back.
    ASSERT_TRUE(fs::exists(dir / ".recovery-journal.json")) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find("recovery-backup-"), std::string::npos) << loaded.error().message;
    const auto found = backups(dir);
    ASSERT_EQ(found.size(), 1u);
    for (auto name : kChainFiles) {
      // The list of chain files covers both formats and the pruned side files, so names this chain
      // did not have are skipped.
      if (!original.contains(std::string(name))) continue;
      // A file may be in either place, as the crash can fall between two moves, but one of the two
      // must match the original byte for byte.
      const bool in_backup = fs::exists(found[0] / name) && read_file(found[0] / name) == original.at(std::string(name));
      const bool in_place = read_file(dir / name) == original.at(std::string(name));
      EXPECT_TRUE(in_backup || in_place) << name;
      // On POSIX a rename replaces an existing target, so a new file already installed under this
      // name gives way to the original.
      if (in_backup) fs::rename(found[0] / name, dir / name);
    }
    // Goes last, after the files are back, as the refusal message instructs; while it exists the
    // store keeps refusing.
    fs::remove(dir / ".recovery-journal.json");
    auto restored = store.load_or_new(dir, types::NetworkId::Devnet);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->tip_hash(), old_tip);
    ++outcomes[1];
  }
  // Guards against an empty proof: crashes must have fallen both before the first move and in the
  // middle. The finished outcome needs just one, which the run that ends the loop supplies.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GE(outcomes[2], 1);
}

// Names the two variants in test output by format instead of by index.
INSTANTIATE_TEST_SUITE_P(Formats, Recovery, ::testing::Values(Format::Binary, Format::Json),
                         [](const auto& p) { return p.param == Format::Json ? "Json" : "Binary"; });

}  // namespace
}  // namespace quintaros::storage::recovery
