// upgrade-pruned on crafted legacy directories: the refusals in their order, the lock,
// and a finished reset that keeps the wallet and the old chain in the backup.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/dirlock.h"
#include "quintaros-tendwell/tendwell_fixture.h"

namespace quintaros::tendwell_app::test {
namespace {

using quintaros::testing::read_file;
using quintaros::testing::write_file;

// A devnet directory whose record looks pruned by the older release: the seals missing.
void make_legacy(const fs::path& dir, const std::string& headers_fingerprint = "") {
  // Edits the record of a really mined chain, so fields such as the network and validated_tip stay
  // genuine; later checks depend on both. ordered_json keeps the keys in their original order when
  // the record is written back.
  auto meta = nlohmann::ordered_json::parse(read_file(dir / "chain-meta.json"));
  meta["pruned"] = true;
  meta["first_height"] = 5;
  meta["validated_horizon_fingerprint"] = "ab";
  // With the default argument this seal is blank, which makes the directory eligible. Passing a
  // value fills in both seals, and the tool then refuses.
  meta["validated_headers_fingerprint"] = headers_fingerprint;
  write_file(dir / "chain-meta.json", meta.dump(2));
  // These two files give the reset something to move: tests look for them in the backup, or check
  // that they are still in place after a refusal.
  write_file(dir / "headers.jsonl", "");
  write_file(dir / "utxo-horizon.json", "{}");
}

// Expected for a directory that was not pruned, has both seals, has `pruned` as a string, or has a
// first height of 0.
const std::string kNotEligible =
    "error: upgrade-pruned only accepts legacy pruned data without complete seals; this datadir is not such a case\n";

class UpgradePrunedTest : public ToolTest {};

TEST_F(UpgradePrunedTest, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    std::string name;
    // Builds the directory when the loop reaches the case and returns the path to pass as
    // --datadir, which may be missing or a link. Names must differ within a test, because
    // devnet_dir copies into the shared work folder and the copy fails on files that already
    // exist.
    std::function<fs::path(UpgradePrunedTest&)> make;
    std::vector<std::string> flags;
    std::string err;
  };
  const std::string force_text =
      "error: Legacy pruned 1.1.x state cannot be safely sealed without its deleted historical bodies. Stop the node, "
      "back up the wallet, and re-run upgrade-pruned with --force to preserve the old chain in a recovery backup and "
      "start a fresh verified resync. No files were changed.\n";
  // Several cases would also fail a later check, and that pins the order. The missing directory
  // without --force gets the --force text, and the unpruned "nonet" directory is told about the
  // network, not about eligibility. The network mismatch needs a directory that is eligible in
  // every other way.
  const std::vector<Case> cases = {
      {"no --force, even for a missing directory", [](UpgradePrunedTest& t) { return t.work.path() / "gone"; }, {}, force_text},
      {"no explicit network", [](UpgradePrunedTest& t) { return t.devnet_dir("nonet"); }, {"--force"},
       "error: recover-stalled-fork requires an explicit --network (for example --network mainnet)\n"},
      {"a symlink", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("real");
         fs::create_directory_symlink(d, t.work.path() / "link");
         return t.work.path() / "link";
       }, {"--force", "--network=devnet"}, "error: --datadir {} is a symlink; refusing to follow it\n"},
      {"a symlinked lock", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("locklink");
         make_legacy(d);
         // The link's target does not exist, so a check that follows links would take the lock
         // file for absent.
         fs::create_symlink(t.work.path() / "elsewhere", d / ".quintaros-lock");
         return d;
       }, {"--force", "--network", "devnet"}, "error: {}/.quintaros-lock is a symlink; refusing (lock acquisition would follow it)\n"},
      {"no record", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("norecord");
         fs::remove(d / "chain-meta.json");
         return d;
       }, {"--force", "--network", "devnet"},
       "error: cannot read {}/chain-meta.json; point --datadir at the pruned node's data directory: No such file or "
       "directory\n"},
      {"a damaged record", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("badrecord");
         // A lone brace ends the input at column 2, which the expected message names.
         write_file(d / "chain-meta.json", "{");
         return d;
       }, {"--force", "--network", "devnet"},
       "error: {}/chain-meta.json is not a chain record: parse error at line 1, column 2: syntax error while parsing "
       "object key - unexpected end of input; expected string literal\n"},
      {"not pruned", [](UpgradePrunedTest& t) { return t.devnet_dir("plain"); }, {"--force", "--network", "devnet"}, kNotEligible},
      {"both seals present", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("sealed");
         make_legacy(d, "cd");
         return d;
       }, {"--force", "--network", "devnet"}, kNotEligible},
      {"pruned as a string", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("strpruned");
         make_legacy(d);
         auto meta = nlohmann::ordered_json::parse(read_file(d / "chain-meta.json"));
         // Only a JSON boolean counts as pruned; the string "true" must not be converted.
         meta["pruned"] = "true";
         write_file(d / "chain-meta.json", meta.dump(2));
         return d;
       }, {"--force", "--network", "devnet"}, kNotEligible},
      {"first height 0", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("h0");
         make_legacy(d);
         auto meta = nlohmann::ordered_json::parse(read_file(d / "chain-meta.json"));
         meta["first_height"] = 0;
         write_file(d / "chain-meta.json", meta.dump(2));
         return d;
       }, {"--force", "--network", "devnet"}, kNotEligible},
      {"another network", [](UpgradePrunedTest& t) {
         auto d = t.devnet_dir("othernet");
         make_legacy(d);
         return d;
       }, {"--force", "--network", "testnet"},
       "error: datadir holds a devnet chain but --network testnet was given. Pass the matching --network; refusing to "
       "reset a chain for the wrong network.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.make(*this);
    std::map<std::string, std::string> before;
    if (fs::is_directory(dir)) {
      // Maps each name to its contents, with an empty value for anything that is not a regular
      // file. is_directory follows links, so the symlink case takes the snapshot of the link's
      // target, and a missing directory gives an empty map.
      for (const auto& e : fs::directory_iterator(dir)) before[e.path().filename()] = fs::is_regular_file(e) ? read_file(e.path()) : "";
    }
    std::vector<std::string> args = {"upgrade-pruned", "--datadir", dir.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto o = tool(args);
    EXPECT_EQ(o.status, 2);
    std::string err = c.err;
    // Messages without a path contain no placeholder and are compared unchanged.
    if (auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, dir.string());
    EXPECT_EQ(o.err, err);
    std::map<std::string, std::string> after;
    if (fs::is_directory(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) after[e.path().filename()] = fs::is_regular_file(e) ? read_file(e.path()) : "";
    }
    after.erase(".quintaros-lock");  // the network check runs under the lock, which writes it
    before.erase(".quintaros-lock");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(dir / ".recovery-journal.json"));
  }
}

// A trailing separator or "." component makes the system follow a link; the refusal
// must still see it.
TEST_F(UpgradePrunedTest, TheDatadirPathIsCheckedAsTheLastNameItself) {
  // The target is itself eligible for a reset, so nothing but the link check protects it.
  const auto real = devnet_dir("real");
  make_legacy(real);
  fs::create_directory_symlink(real, work.path() / "link");
  const std::string link_refusal = "error: --datadir {} is a symlink; refusing to follow it\n";
  struct Row {
    std::string datadir;  // relative to the work folder
    std::string err;      // empty: the reset succeeds
  };
  // "d2/" shows that a trailing separator on a real directory is still accepted, while the three
  // spellings of the link are all refused.
  const std::vector<Row> rows = {
      {"d1", ""}, {"d2/", ""}, {"link", link_refusal}, {"link/", link_refusal}, {"./link/.", link_refusal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.datadir);
    // Cuts "d2/" down to the bare folder name "d2". The link rows need no directory of their own.
    if (row.err.empty()) make_legacy(devnet_dir(row.datadir.substr(0, 2)));
    // The work folder is the child's current directory, so the relative path reaches the tool
    // exactly as spelled in the row.
    const auto o = tool({"upgrade-pruned", "--datadir", row.datadir, "--force", "--network", "devnet"}, work.path().string());
    if (row.err.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_FALSE(fs::exists(work.path() / row.datadir / "headers.jsonl"));
    } else {
      EXPECT_EQ(o.status, 2);
      std::string err = row.err;
      // The message repeats the path as it was typed, for example "./link/.", and not a normalised
      // form.
      err.replace(err.find("{}"), 2, row.datadir);
      EXPECT_EQ(o.err, err);
    }
    EXPECT_TRUE(fs::exists(real / "headers.jsonl"));  // the link's target is never reset
  }
}

TEST_F(UpgradePrunedTest, BusyLockChangesNothing) {
  const auto dir = devnet_dir("busy");
  make_legacy(dir);
  // This process holds the lock while the tool runs. The directory is eligible and the flags are
  // complete, so the lock is the one reason left to refuse.
  auto lock = storage::dirlock::acquire(dir);
  ASSERT_TRUE(lock);
  const auto o = tool({"upgrade-pruned", "--datadir", dir.string(), "--force", "--network", "devnet"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("error: another QUINTAROSCOIN process is already using " + dir.string())) << o.err;
  EXPECT_TRUE(fs::exists(dir / "headers.jsonl"));
}

TEST_F(UpgradePrunedTest, ResetKeepsTheWalletAndArchivesTheChain) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    const auto dir = devnet_dir(json ? "json" : "text");
    make_legacy(dir);
    // devnet_dir leaves no seed in its copies, so a wallet file is planted here. The contents are
    // arbitrary; what counts is that they come back unchanged.
    write_file(dir / "wallet.seed", "seed");
    write_file(dir / "peers.json", "[]");
    // Read before the run, because the reset moves the chain files away and the backup is compared
    // with these copies.
    const std::string old_blocks = read_file(dir / "blocks.bin");
    const std::string old_meta = read_file(dir / "chain-meta.json");
    const std::string install_id = read_file(dir / "install-id");
    std::vector<std::string> args = {"--network", "devnet", "upgrade-pruned", "--datadir", dir.string(), "--force"};
    if (json) args.push_back("--json");
    const auto o = tool(args);
    ASSERT_EQ(o.status, 0) << o.err;

    fs::path backup;
    // The rest of the backup folder's name is not known in advance, so it is found by its prefix.
    // It must be found before the paths below are built on it.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("recovery-backup-")) backup = e.path();
    ASSERT_FALSE(backup.empty());
    if (json) {
      // The reported old tip has to come from the record as it stood before the reset.
      const auto tip = nlohmann::json::parse(old_meta)["validated_tip"].get<std::string>();
      EXPECT_EQ(o.out, fmt::format("{{\"backup\":\"{}\",\"network\":\"devnet\",\"old_tip\":\"{}\",\"resync_required\":true,"
                                   "\"wallet_preserved\":true}}\n",
                                   backup.string(), tip));
    } else {
      EXPECT_EQ(o.out, fmt::format("Legacy pruned chain archived in {}\nWallet preserved. Restart the node with mining off "
                                   "until the whole chain is independently verified and synchronized.\nNo unverified old "
                                   "storage seals were trusted or minted.\n",
                                   backup.string()));
    }
    EXPECT_EQ(read_file(backup / "blocks.bin"), old_blocks);
    EXPECT_EQ(read_file(backup / "chain-meta.json"), old_meta);
    EXPECT_TRUE(fs::exists(backup / "headers.jsonl"));
    EXPECT_TRUE(fs::exists(backup / "utxo-horizon.json"));
    // Together with the backup checks above, this shows that the files were moved and not just
    // copied.
    EXPECT_FALSE(fs::exists(dir / "headers.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "utxo-horizon.json"));
    // A finished reset must leave no journal behind in the data directory.
    EXPECT_FALSE(fs::exists(dir / ".recovery-journal.json"));
    EXPECT_EQ(read_file(dir / "wallet.seed"), "seed");
    EXPECT_EQ(read_file(dir / "peers.json"), "[]");
    EXPECT_EQ(read_file(dir / "install-id"), install_id);
    // The daemon starts from the fresh genesis.
    const auto status = daemon({"--datadir", dir.string(), "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The copied chain held three mined blocks, so a count of 0 shows that the daemon no longer
    // loads any of them.
    EXPECT_NE(status.out.find("blocks......... 0\n"), std::string::npos) << status.out;
  }
}

}  // namespace
}  // namespace quintaros::tendwell_app::test
