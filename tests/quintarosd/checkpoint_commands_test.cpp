// The checkpoint snapshot commands: in-process on a devnet archive with a test pin table
// (the compiled checkpoint is mainnet's), and the real program's refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quintarosd/snapshot_commands.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/store_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quintaros::quintarosd_app {
namespace {

namespace fs = std::filesystem;
using quintaros::testing::read_file;
using quintaros::testing::write_file;

// Heights 0 to 6 make seven headers, which is why the expected texts below say "headers........ 7"
// and "next_sync...... height 7". The height has to exist in the archive, because devnet_options
// dereferences the hash found there.
constexpr uint64_t kHeight = 6;

const consensus::Chain& archive() { return storage::test_support::devnet_chain(9, true); }

// Builds the pin from the archive's own hash at kHeight, so the rule and the chain agree by
// construction. The same pins go into both checkpoint_rule and pins, and export and import are
// both given these options, so the importer accepts what the exporter wrote.
storage::StoreOptions devnet_options() {
  storage::StoreOptions o = storage::test_support::test_options();
  o.checkpoint_rule = storage::CheckpointRule{types::NetworkId::Devnet, kHeight, {{kHeight, *archive().hash_at(kHeight)}}};
  o.pins = o.checkpoint_rule->pins;
  o.replay_threads = 2;
  return o;
}

// Directory iteration has no defined order, so the names are sorted to let callers compare against
// a fixed list. A missing folder makes the iterator throw.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CheckpointCommands, ExportThenImportOnADevnetArchive) {
  quintaros::testing::TempDir tmp;
  const fs::path data = tmp.path() / "archive";
  ASSERT_TRUE(storage::ChainStore(devnet_options()).save(data, archive()));
  const fs::path out_dir = tmp.path() / "new" / "folder";
  const fs::path out = out_dir / "cp.bin";
  // The name a plain "replace the extension" temporary would take: never touched.
  fs::create_directories(out_dir);
  write_file(out_dir / "cp.tmp", "someone else's file");

  ::testing::internal::CaptureStdout();
  // Capture covers just the command and is ended before the assertions. A fatal assertion returns
  // from the test, and one placed between the two calls would leave standard output captured.
  auto exported = export_checkpoint_command(data, types::NetworkId::Devnet, out, devnet_options());
  const std::string said = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(exported) << exported.error().report();
  // The output is compared whole, spacing included. The utxo count is worked out from the same
  // archive and rule instead of being written as a number, so it follows the fixture if that
  // changes.
  EXPECT_EQ(said, fmt::format("exporting...... {}\ncheckpoint..... 6\nheaders........ 7\nutxos.......... {}\nrecent_bodies.. 7\n"
                              "network........ Devnet\nverify......... anchored to compiled checkpoint\n",
                              out.string(), storage::checkpoint_snapshot_from_chain(archive(), *devnet_options().checkpoint_rule)->utxos.size()));
  EXPECT_EQ(read_file(out_dir / "cp.tmp"), "someone else's file");
  EXPECT_EQ(names_in(out_dir), (std::vector<std::string>{"cp.bin", "cp.tmp"}));  // no temporary left behind

  // A second export refuses before it loads anything.
  ::testing::internal::CaptureStdout();
  auto again = export_checkpoint_command(data, types::NetworkId::Devnet, out, devnet_options());
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "refusing to overwrite " + out.string());

  const fs::path fresh = tmp.path() / "fresh";
  ::testing::internal::CaptureStdout();
  auto imported = import_checkpoint_command(fresh, types::NetworkId::Devnet, out, devnet_options());
  const std::string import_said = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(imported) << imported.error().report();
  // Only the leading lines are fixed here. Text printed after the coin line does not fail the
  // test.
  EXPECT_TRUE(import_said.starts_with(fmt::format("importing...... {}\nverify......... compiled checkpoint + authenticated state\n"
                                                  "next_sync...... height 7\ncoin........... QUINTAROSCOIN (TAVRO)\n",
                                                  out.string())))
      << import_said;
}

TEST(CheckpointCommands, AFailedWriteLeavesNoTemporary) {
  quintaros::testing::TempDir tmp;
  const fs::path data = tmp.path() / "archive";
  ASSERT_TRUE(storage::ChainStore(devnet_options()).save(data, archive()));
  // Passes file system calls through to the real one but fails the rename whose target is cp.bin.
  // The export therefore gets as far as putting its finished file in place, the point at which a
  // temporary would be left over.
  class FailRename final : public storage::EnvWrapper {
   public:
    FailRename() : EnvWrapper(storage::Env::posix()) {}
    storage::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
      if (to.filename() == "cp.bin") return std::unexpected(std::make_error_code(std::errc::io_error));
      return EnvWrapper::rename(from, to);
    }
  } env;
  auto options = devnet_options();
  options.env = &env;
  // The folder is made beforehand because names_in throws on a missing one. It starts empty, so an
  // empty listing at the end rules out both cp.bin and a temporary under whatever name.
  fs::create_directories(tmp.path() / "out");
  ::testing::internal::CaptureStdout();
  auto r = export_checkpoint_command(data, types::NetworkId::Devnet, tmp.path() / "out" / "cp.bin", options);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(names_in(tmp.path() / "out").empty());
}

TEST(CheckpointCommands, TheProgramRefusesOffMainnetAndOverExistingFiles) {
  quintaros::testing::TempDir home, work;
  auto run = [&](std::vector<std::string> args) {
    // HOME points into a temporary folder so that a path the program derives from it stays out of
    // the real home directory.
    return quintaros::testing::run_program(std::string(QUINTAROS_BIN_DIR) + "/quintarosd", args, {{"HOME", home.path().string()}});
  };
  const std::string data = (work.path() / "data").string();
  ASSERT_EQ(run({"--datadir", data, "mine", "--blocks", "2"}).status, 0);
  const std::string out = (work.path() / "cp.bin").string();

  auto o = run({"--datadir", data, "export-checkpoint-snapshot", "--out", out});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "exporting...... " + out + "\n");
  EXPECT_EQ(o.err, "Error: checkpoint state snapshots are mainnet-only\n");
  EXPECT_FALSE(fs::exists(out));

  write_file(out, "");
  // The file now exists, and the error changes from the mainnet-only text to the overwrite refusal
  // although the network is the same. The overwrite check therefore comes first, and a file of
  // zero length counts as existing.
  o = run({"--datadir", data, "export-checkpoint-snapshot", "--out", out});
  EXPECT_EQ(o.err, "Error: refusing to overwrite " + out + "\n");
  EXPECT_EQ(read_file(out), "");

  write_file(out, "not a snapshot");
  // With a fresh data directory the network is refused before the bad contents of the file are
  // reported. The next call uses the mined directory and gets the fresh-state refusal, so that
  // check comes before the network one.
  o = run({"--datadir", (work.path() / "fresh").string(), "import-checkpoint-snapshot", "--from", out});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "importing...... " + out + "\nverify......... compiled checkpoint + authenticated state\n");
  EXPECT_EQ(o.err, "Error: checkpoint state bootstrap is mainnet-only\n");
  o = run({"--datadir", data, "import-checkpoint-snapshot", "--from", out});
  EXPECT_EQ(o.err, "Error: checkpoint state import requires fresh chain state; refusing to replace existing chain files\n");
}

}  // namespace
}  // namespace quintaros::quintarosd_app
