// The real quintarosd, run as a child process with a private HOME and data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <sys/resource.h>

#include <random>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "storage/chain_store.h"
#include "storage/dirlock.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::quintarosd_app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;

using testing::Outcome;
// Environment of a run: only what is listed here, so that the caller's own HOME,
// QUINTAROS_LOG or NO_COLOR never leak in. nullopt leaves a variable unset.
using Env = testing::ProgramEnv;

Outcome run_daemon(const std::vector<std::string>& args, const Env& env) {
  return testing::run_program(std::string(QUINTAROS_BIN_DIR) + "/quintarosd", args, env, 60s);
}

std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

class Quintarosd : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir work;

  fs::path data_dir() const { return work.path() / "data"; }
  Env env() const { return {{"HOME", home.path().string()}}; }
  Outcome run(const std::vector<std::string>& args) const { return run_daemon(args, env()); }
  Outcome run(const std::vector<std::string>& args, Env extra) const {
    Env e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return run_daemon(args, e);
  }
};

TEST_F(Quintarosd, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;  // empty: standard output must be empty
    std::string in_err;  // empty: standard error must be empty
  };
  const std::vector<Case> cases = {
      {{}, 2, "", "Usage: quintarosd"},
      {{"--version"}, 0, "quintarosd 2.0.1\n", ""},
      {{"run", "--version"}, 2, "", "--version"},
      {{"--network", "main", "status"}, 2, "", "{mainnet,testnet,devnet}"},
      {{"mine", "--blocks", "4294967296"}, 2, "", "--blocks"},
      {{"import-snapshot"}, 2, "", "--from"},
      {{"mine", "--help"}, 0, "--miner-seed MINER_SEED", ""},
      {{"help", "run"}, 0, "Connect to peers (repeatable), host:port", ""},
      {{"help", "import-checkpoint-snapshot"}, 0, "disabled when `QUINTAROS_NO_ASSUME_VALID` is set.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.in_out.empty()) EXPECT_EQ(o.out, ""); else EXPECT_NE(o.out.find(c.in_out), std::string::npos) << o.out;
    if (c.in_err.empty()) EXPECT_EQ(o.err, ""); else EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
  }
  // Parsing comes before any directory work.
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST_F(Quintarosd, BannerNeedsNoDirectoryAndNoLock) {
  auto held = storage::dirlock::acquire(data_dir());
  ASSERT_TRUE(held);
  const auto missing = work.path() / "never" / "made";
  for (const auto& dir : {data_dir(), missing}) {
    SCOPED_TRACE(dir.string());
    const auto o = run({"banner", "--datadir", dir.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "QUINTAROSCOIN (TAVRO)\nMoney that refuses to snitch.\n"
              "privacy=default \u00b7 premine=0 \u00b7 max_supply=90000000 \u00b7 no_tail \u00b7 fee_burn=100%\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(fs::exists(work.path() / "never"));
}

TEST_F(Quintarosd, PathCreatesAndLocksTheDirectoryAndNamesTheChainFile) {
  const auto o = run({"--datadir", data_dir().string(), "path"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, (data_dir() / "blocks.bin").string() + "\n");
  EXPECT_TRUE(std::regex_match(read_file(data_dir() / ".quintaros-lock"), std::regex("pid [0-9]+\n")));

  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{{"blocks.jsonl"}, "blocks.jsonl"},
                                         {{"blocks.jsonl", "blocks.bin"}, "blocks.bin"},
                                         {{"blocks.bin"}, "blocks.bin"}}) {
    SCOPED_TRACE(c.expected);
    testing::TempDir dir;
    for (const auto& f : c.files) std::ofstream(dir.path() / f) << "";
    const auto p = run({"path", "--datadir", dir.path().string(), "--network", "testnet"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, (dir.path() / c.expected).string() + "\n");
  }
}

TEST_F(Quintarosd, LockHeldElsewherePrintsTheLockErrorAlone) {
  auto held = storage::dirlock::acquire(data_dir());
  ASSERT_TRUE(held);
  const std::string busy = "another QUINTAROSCOIN process is already using " + data_dir().string() +
                           ".\nTwo of them writing the same chain file will corrupt it.\nQuit the running one first "
                           "\u2014 on Windows it may still be in the system tray, so use Quit there rather than the "
                           "window's X.\n";
  for (const std::string command : {"path", "status", "mine", "run"}) {
    SCOPED_TRACE(command);
    const auto o = run({command, "--datadir", data_dir().string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, busy);
  }
  EXPECT_FALSE(fs::exists(data_dir() / "miner.seed"));
}

TEST_F(Quintarosd, RefusedLockFileIsReportedWithoutTheErrorPrefix) {
  fs::create_directories(data_dir());
  fs::create_symlink(work.path() / "elsewhere", data_dir() / ".quintaros-lock");
  const auto o = run({"path", "--datadir", data_dir().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "could not open the data directory lock: " + (data_dir() / ".quintaros-lock").string() +
                       " is a symlink, hard link or non-regular lock; refusing to write it\n");
  EXPECT_FALSE(fs::exists(work.path() / "elsewhere"));
}

TEST_F(Quintarosd, FailedCommandReportsAndReleasesTheLock) {
  fs::create_directories(data_dir());
  testing::write_file(data_dir() / "miner.seed", "zz\n");
  const auto o = run({"run", "--mine", "--datadir", data_dir().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Invalid character 'z' at position 0\n");
  EXPECT_TRUE(fs::exists(data_dir() / ".quintaros-lock"));
  EXPECT_TRUE(storage::dirlock::acquire(data_dir()));
}

TEST_F(Quintarosd, RecoverStalledForkChecksComeFirst) {
  const std::string dir = data_dir().string();
  const std::string missing = (work.path() / "missing").string();
  fs::create_directories(work.path() / "linked-lock");
  fs::create_symlink(work.path() / "nowhere", work.path() / "linked-lock" / ".quintaros-lock");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"recover-stalled-fork", "--datadir", dir, "--force"},
       "Error: recover-stalled-fork requires an explicit --network (for example --network mainnet)\n"},
      {{"--network=devnet", "recover-stalled-fork", "--force"},
       "Error: recover-stalled-fork requires an explicit --datadir (the directory of the stalled node)\n"},
      {{"recover-stalled-fork", "--network", "testnet", "--datadir", dir},
       "Error: recover-stalled-fork resets the chain in " + dir +
           " to a fresh genesis (the wallet is kept). Stop the node, then re-run with --force.\n"},
      {{"recover-stalled-fork", "--network", "testnet", "--datadir", missing, "--force"},
       "Error: --datadir " + missing + " does not exist\n\nCaused by:\n    No such file or directory\n"},
      {{"recover-stalled-fork", "--network", "testnet", "--datadir", (work.path() / "linked-lock").string(), "--force"},
       "Error: " + (work.path() / "linked-lock" / ".quintaros-lock").string() +
           " is a symlink; refusing (lock acquisition would follow it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // None of the refusals creates anything.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

// The start-up event names the settled data directory; banner creates nothing, so the
// default directory can be checked without touching any real home.
TEST_F(Quintarosd, DefaultDataDirectoryFollowsHomeThenTheAccount) {
  const std::string suffix = "/Library/Application Support/quintaros/testnet/q8";
  struct Case {
    std::string name;
    std::optional<std::string> home_value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HOME set", home.path().string(), home.path().string() + suffix},
      {"HOME empty", "", account_home().empty() ? "./quintaros/testnet/q8" : account_home() + suffix},
      {"HOME unset", std::nullopt, account_home().empty() ? "./quintaros/testnet/q8" : account_home() + suffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = run({"--network", "testnet", "banner"}, {{"HOME", c.home_value}, {"QUINTAROS_LOG", "debug"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("quintarosd: start-up command=banner network=testnet datadir=\"" + c.expected + "\""),
              std::string::npos)
        << o.out;
  }
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST_F(Quintarosd, LogFilterAndColourComeFromTheEnvironment) {
  struct Case {
    std::string name;
    Env env;
    bool start_up_logged;
    bool colour;
    std::string err;
    bool terminal = false;  // standard output on a terminal, not a pipe
  };
  const std::string warning =
      "warning: ignoring log directive \"foo==x\" in QUINTAROS_LOG: unknown level\n";
  const std::vector<Case> cases = {
      {"unset: info", {}, false, false, ""},
      {"debug", {{"QUINTAROS_LOG", "debug"}, {"NO_COLOR", "1"}}, true, false, ""},
      {"warn", {{"QUINTAROS_LOG", "warn"}}, false, false, ""},
      {"target directive", {{"QUINTAROS_LOG", "quintarosd=debug"}, {"NO_COLOR", "1"}}, true, false, ""},
      {"other target only", {{"QUINTAROS_LOG", "quintaros::p2p=trace"}}, false, false, ""},
      {"malformed directive skipped",
       {{"QUINTAROS_LOG", "foo==x,debug"}, {"NO_COLOR", "yes"}}, true, false, warning},
      // Colour is for a terminal that shows it: never into a pipe or a file.
      {"a pipe, NO_COLOR empty", {{"QUINTAROS_LOG", "debug"}, {"NO_COLOR", ""}, {"TERM", "xterm"}}, true, false, ""},
      {"a pipe, NO_COLOR unset", {{"QUINTAROS_LOG", "debug"}, {"TERM", "xterm"}}, true, false, ""},
      {"a terminal, NO_COLOR empty", {{"QUINTAROS_LOG", "debug"}, {"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true, "",
       true},
      {"a terminal, NO_COLOR unset", {{"QUINTAROS_LOG", "debug"}, {"TERM", "xterm"}}, true, true, "", true},
      {"a terminal, NO_COLOR set", {{"QUINTAROS_LOG", "debug"}, {"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, false, "",
       true},
      {"a dumb terminal", {{"QUINTAROS_LOG", "debug"}, {"TERM", "dumb"}}, true, false, "", true},
      {"a terminal, no TERM", {{"QUINTAROS_LOG", "debug"}}, true, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env vars = env();
    for (const auto& [k, v] : c.env) vars[k] = v;
    const std::vector<std::string> args = {"path", "--datadir", data_dir().string()};
    const auto o = c.terminal ? testing::run_on_terminal(std::string(QUINTAROS_BIN_DIR) + "/quintarosd", args, vars)
                              : run(args, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.err);
    const bool logged = o.out.find("quintarosd: start-up command=path") != std::string::npos;
    EXPECT_EQ(logged, c.start_up_logged) << o.out;
    EXPECT_EQ(o.out.find("\x1b[") != std::string::npos, c.colour) << o.out;
    // The command's own result is on standard output, after the log lines.
    EXPECT_TRUE(o.out.ends_with((data_dir() / "blocks.bin").string() + "\n")) << o.out;
    if (logged && !c.colour) {
      EXPECT_TRUE(std::regex_search(
          o.out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG quintarosd: start-up command=path )")))
          << o.out;
    }
  }
}


// ---- The chain commands -------------------------------------------------------------

using testing::lines_of;

// "label.......... value" lines: the labels (dots stripped) in order, and their values.
struct Report {
  std::vector<std::string> labels;
  std::map<std::string, std::string> values;
};

Report parse_report(const std::string& text) {
  Report r;
  for (const auto& l : lines_of(text)) {
    EXPECT_GE(l.size(), 16u) << l;
    if (l.size() < 16) continue;
    EXPECT_EQ(l[15], ' ') << l;  // every value starts in column 17
    std::string label = l.substr(0, 15);
    while (!label.empty() && label.back() == '.') label.pop_back();
    r.labels.push_back(label);
    r.values[label] = l.substr(16);
  }
  return r;
}

const std::vector<std::string> kReportLabels = {
    "coin",      "network",  "datadir",      "blocks",     "tip_height",  "tip",          "genesis",
    "difficulty", "minted",  "burned_fees",  "circulating", "utxos",      "kernels",      "transactions",
    "utxo_root", "supply_proof", "total_work", "max_supply", "tail",       "reward_era0",  "halving_every",
    "peers",     "mempool",  "p2p_magic"};

const std::string kSupplyOk = "OK \u2014 \u03a3 UTXO \u2212 \u03a3 excess == circulating\u00b7G";
const std::regex kHex64("[0-9a-f]{64}");

struct NetworkCase {
  std::string name;
  std::string difficulty;
  std::string p2p_port;
  std::string rpc_port;
  std::string magic;
};
const std::vector<NetworkCase> kNetworks = {
    {"mainnet", "5000", "17891", "17881", "51524c32"},
    {"testnet", "30000", "17892", "17882", "51525432"},
    {"devnet", "60", "17893", "17883", "51524432"},
};

TEST_F(Quintarosd, FreshDirectoryInitStatusAndTip) {
  for (const auto& n : kNetworks) {
    SCOPED_TRACE(n.name);
    testing::TempDir dir;
    const std::string d = dir.path().string();

    const auto tip = run({"--network", n.name, "--datadir", d, "tip"});
    EXPECT_EQ(tip.status, 0) << tip.err;
    EXPECT_EQ(tip.out, "null\n");

    const auto init = run({"--network", n.name, "--datadir", d, "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    const auto init_lines = lines_of(init.out);
    ASSERT_EQ(init_lines.size(), 8u) << init.out;
    const std::string genesis = init_lines[2].substr(16);
    EXPECT_TRUE(std::regex_match(genesis, kHex64)) << init.out;
    EXPECT_EQ(init.out, "datadir........ " + d + "\nnetwork........ " + n.name + "\ngenesis_hash... " + genesis +
                            "\nmax_supply..... 90000000 TAVRO\nblocks......... 0\np2p_port....... " + n.p2p_port +
                            "\nrpc_port....... " + n.rpc_port +
                            "\nstatus......... ready \u2014 use `quintarosd run` to start\n");
    EXPECT_TRUE(fs::exists(dir.path() / "chain-meta.json"));

    // Repeating init reopens the saved chain.
    const auto again = run({"--network", n.name, "--datadir", d, "init"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, init.out);

    const auto status = run({"--network", n.name, "--datadir", d, "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    const Report r = parse_report(status.out);
    EXPECT_EQ(r.labels, kReportLabels);
    const std::map<std::string, std::string> expected = {
        {"coin", "QUINTAROSCOIN (TAVRO)"},
        {"network", n.name},
        {"datadir", d},
        {"blocks", "0"},
        {"tip_height", "none"},
        {"tip", genesis},
        {"genesis", genesis},
        {"difficulty", n.difficulty},
        {"minted", "0.00000000 TAVRO"},
        {"burned_fees", "0.00000000 TAVRO"},
        {"circulating", "0.00000000 TAVRO"},
        {"utxos", "0"},
        {"kernels", "0"},
        {"transactions", "0"},
        {"utxo_root", std::string(64, '0')},
        {"supply_proof", kSupplyOk},
        {"total_work", "0"},
        {"max_supply", "90000000 TAVRO"},
        {"tail", "none"},
        {"reward_era0", "6 TAVRO"},
        {"halving_every", "7500000"},
        {"peers", "0"},
        {"mempool", "0"},
        {"p2p_magic", n.magic},
    };
    EXPECT_EQ(r.values, expected);

    const auto tip_after = run({"--network", n.name, "--datadir", d, "tip"});
    EXPECT_EQ(tip_after.out, "null\n");
  }
}

// Bytes of a 64-digit hex text as the JSON form writes them: one number per line.
std::string json_byte_lines(const std::string& hex, const std::string& indent) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += indent + std::to_string(std::stoi(hex.substr(i, 2), nullptr, 16));
    out += i + 2 < hex.size() ? ",\n" : "\n";
  }
  return out;
}

TEST_F(Quintarosd, MineTwiceThenReportAndShowTheTip) {
  const std::string d = data_dir().string();
  const std::regex mined_line("mined height=([0-9]+) hash=([0-9a-f]{64}) reward=6\\.00000000 TAVRO");
  const std::regex miner_line("miner\\.{10} qr1[0-9a-f]{136}");

  const auto first = run({"mine", "--blocks", "3", "--datadir", d});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const auto l1 = lines_of(first.out);
  ASSERT_EQ(l1.size(), 6u) << first.out;
  EXPECT_EQ(l1[0], "wrote new miner seed " + (data_dir() / "miner.seed").string() + " (mode 0600)");
  EXPECT_TRUE(std::regex_match(l1[1], miner_line)) << l1[1];
  std::vector<std::string> hashes;
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l1[2 + i], m, mined_line)) << l1[2 + i];
    EXPECT_EQ(m[1], std::to_string(i));
    hashes.push_back(m[2]);
  }
  EXPECT_EQ(l1[5], "chain blocks=3 minted=18.00000000 TAVRO");
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "miner.seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match(read_file(data_dir() / "miner.seed"), std::regex("[0-9a-f]{64}")));

  // The second run reuses the seed: no new seed line, the same miner, heights go on.
  const auto second = run({"mine", "--datadir", d});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto l2 = lines_of(second.out);
  ASSERT_EQ(l2.size(), 3u) << second.out;
  EXPECT_EQ(l2[0], l1[1]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l2[1], m, mined_line)) << l2[1];
  EXPECT_EQ(m[1], "3");
  hashes.push_back(m[2]);
  EXPECT_EQ(l2[2], "chain blocks=4 minted=24.00000000 TAVRO");

  const auto status = run({"status", "--datadir", d});
  ASSERT_EQ(status.status, 0) << status.err;
  const Report r = parse_report(status.out);
  EXPECT_EQ(r.labels, kReportLabels);
  const std::map<std::string, std::string> known = {
      {"blocks", "4"},          {"tip_height", "3"},
      {"tip", hashes[3]},       {"difficulty", "60"},
      {"minted", "24.00000000 TAVRO"}, {"burned_fees", "0.00000000 TAVRO"},
      {"circulating", "24.00000000 TAVRO"}, {"utxos", "4"},
      {"kernels", "4"},         {"transactions", "4"},
      {"supply_proof", kSupplyOk}, {"p2p_magic", "51524432"},
  };
  for (const auto& [label, value] : known) {
    SCOPED_TRACE(label);
    EXPECT_EQ(r.values.at(label), value);
  }
  EXPECT_TRUE(std::regex_match(r.values.at("utxo_root"), kHex64));
  EXPECT_NE(r.values.at("utxo_root"), std::string(64, '0'));
  EXPECT_NE(r.values.at("genesis"), r.values.at("tip"));

  // The tip is the block of the last mined line: height 3 on top of the block of height 2.
  const auto tip = run({"tip", "--datadir", d});
  ASSERT_EQ(tip.status, 0) << tip.err;
  EXPECT_TRUE(tip.out.starts_with("{\n  \"header\": {\n    \"version\": 8,\n    \"height\": 3,\n    \"prev_hash\": [\n" +
                                  json_byte_lines(hashes[2], "      ") + "    ],\n"))
      << tip.out;
  EXPECT_NE(tip.out.find("\n    \"difficulty\": 60,\n"), std::string::npos);
  EXPECT_NE(tip.out.find("\n    \"reward_darks\": 600000000\n  },\n  \"body\": {\n    \"inputs\": [],\n"),
            std::string::npos);
  EXPECT_TRUE(tip.out.ends_with("\n    \"kernel_offset\": null\n  }\n}\n")) << tip.out;
}

TEST_F(Quintarosd, MineZeroBlocksSavesTheChainAndPlacesTheSeed) {
  const fs::path absolute = work.path() / "elsewhere" / "abs.seed";
  struct Case {
    std::string miner_seed;
    fs::path expected;
  };
  for (const auto& c : std::vector<Case>{{"keys/sub/m.seed", data_dir() / "keys" / "sub" / "m.seed"},
                                         {absolute.string(), absolute}}) {
    SCOPED_TRACE(c.miner_seed);
    const auto o = run({"mine", "--blocks", "0", "--miner-seed", c.miner_seed, "--datadir", data_dir().string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto l = lines_of(o.out);
    ASSERT_EQ(l.size(), 3u) << o.out;
    EXPECT_EQ(l[0], "wrote new miner seed " + c.expected.string() + " (mode 0600)");
    EXPECT_EQ(l[2], "chain blocks=0 minted=0.00000000 TAVRO");
    EXPECT_EQ(read_file(c.expected).size(), 64u);
    EXPECT_TRUE(fs::exists(data_dir() / "chain-meta.json"));
  }
  EXPECT_FALSE(fs::exists(data_dir() / "miner.seed"));
}

// A directory that cannot be loaded fails every chain command the same way: the store's
// message unchanged, nothing on standard output, no seed written, the lock released.
TEST_F(Quintarosd, FailingLoadEndsTheCommandWithTheStoreError) {
  const std::string d = data_dir().string();
  ASSERT_EQ(run({"--network", "testnet", "--datadir", d, "init"}).status, 0);
  const std::string other_network = "Error: datadir holds a testnet chain but devnet was requested\n";

  testing::TempDir marked;
  std::ofstream(marked.path() / ".checkpoint-import-in-progress") << "";
  const std::string interrupted = "Error: interrupted checkpoint import in " + marked.path().string() +
                                  "; do not start from partial chain files; restore a clean datadir\n";

  struct Case {
    fs::path dir;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{data_dir(), other_network}, {marked.path(), interrupted}}) {
    for (const std::string command : {"init", "status", "tip", "mine"}) {
      SCOPED_TRACE(command + " in " + c.dir.string());
      const auto o = run({command, "--datadir", c.dir.string()});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.err);
      EXPECT_FALSE(fs::exists(c.dir / "miner.seed"));
    }
  }
  // Refused before anything was written: the marker and the lock are all there is.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(marked.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".checkpoint-import-in-progress", ".quintaros-lock"}));
  EXPECT_TRUE(storage::dirlock::acquire(data_dir()));
  // The testnet chain is untouched and still loads on its own network.
  EXPECT_EQ(run({"--network", "testnet", "--datadir", d, "status"}).status, 0);
}

TEST_F(Quintarosd, BadMinerSeedEndsMineBeforeAnyBlock) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "miner.seed") << std::string(63, 'a');
  const auto o = run({"mine", "--blocks", "2", "--datadir", data_dir().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Odd number of digits\n");
  EXPECT_EQ(read_file(data_dir() / "miner.seed"), std::string(63, 'a'));
  EXPECT_FALSE(fs::exists(data_dir() / "chain-meta.json"));
}

// A daemon running in the background: its pid and the read end of its standard output
// (standard error is discarded).
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts quintarosd like run_daemon, optionally with a file-size limit: a write past it
// raises SIGXFSZ, which kills the process in the middle of that write.
Child spawn_daemon(const std::vector<std::string>& args, const Env& env, std::optional<rlim_t> file_size_limit = {}) {
  const std::string program = std::string(QUINTAROS_BIN_DIR) + "/quintarosd";
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "LANG=C", "QUINTAROS_LOG=warn"};
  for (const auto& [k, v] : env)
    if (v) env_text.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out_pipe[1], 1);
    ::dup2(null_fd, 2);
    if (file_size_limit) {
      const rlimit limit{*file_size_limit, *file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(null_fd);
  EXPECT_GT(pid, 0);
  return Child{pid, out_pipe[0]};
}

// Reads the child's output until `until` (or its end), then kills it with `sig` unless it
// ended, reads what it printed before, and reaps it. Returns the output and the status.
std::pair<std::string, int> stop_child(Child& child, std::chrono::steady_clock::time_point until, int sig) {
  std::string out;
  char buf[4096];
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd fd{child.out, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else open = false;
  }
  if (open) ::kill(child.pid, sig);
  // Whatever was written before the signal is still in the pipe.
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

size_t count_mined(const std::string& out) {
  size_t n = 0;
  for (const auto& l : lines_of(out)) n += l.starts_with("mined height=");
  return n;
}

// The store as the next start of the daemon would open the directory; the clock is
// past every block mined today.
storage::ChainStore test_store() {
  static const types::ManualClock clock(4'000'000'000);
  static const types::MapEnvironment environment;
  storage::StoreOptions options;
  options.env = &storage::Env::posix();
  options.clock = &clock;
  options.environment = &environment;
  return storage::ChainStore(options);
}

// The seed path holds nothing or a whole seed, never an empty or partial file.
void expect_no_partial_seed(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return;
  EXPECT_TRUE(std::regex_match(read_file(path), std::regex("[0-9a-f]{64}"))) << path;
}

// Values are read as written, on the real program: every refusal is a parser error
// (status 2) that runs nothing, so the directory is never made.
TEST_F(Quintarosd, OptionValuesThatAreNotWhatTheyLookLikeAreParserErrors) {
  const std::string d = data_dir().string();
  const std::vector<std::vector<std::string>> cases = {
      {"mine", "--datadir", d, "--blocks", "0x10"},
      {"mine", "--datadir", d, "--blocks", ""},
      {"mine", "--datadir", d, "--blocks=-1"},
      {"mine", "--datadir", d, "--miner-seed=", "--blocks=0"},
      {"--datadir=", "status"},
      {"--datadir", d, "--network=", "status"},
      {"--network=devnet", "--datadir", d, "recover-stalled-fork", "--force=yes"},
      {"--network=devnet", "--datadir", d, "recover-stalled-fork", "--force=false"},
      {"run", "--datadir", d, "--mine=true"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("--"), std::string::npos) << o.err;
  }
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(fs::exists(work.path() / "--blocks=0"));
  // "010" is ten in decimal, not eight.
  const auto ten = run({"mine", "--datadir", d, "--blocks", "010"});
  ASSERT_EQ(ten.status, 0) << ten.err;
  EXPECT_EQ(count_mined(ten.out), 10u);
}

// What a directory in an odd state does to a chain command: each message names the file
// and says what is wrong, and nothing is mined into a directory that could not keep it.
TEST_F(Quintarosd, OddDirectoriesAreNamedInTheirErrors) {
  const std::string d = data_dir().string();
  // A JSON-lines chain whose file went missing: the record does not say which encoding
  // it described, so both names are given.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "blocks.jsonl");
  ASSERT_EQ(run({"mine", "--blocks", "2", "--datadir", d}).status, 0);
  fs::remove(data_dir() / "blocks.jsonl");
  auto o = run({"status", "--datadir", d});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: chain-meta.json records 2 blocks but its chain file (blocks.bin or blocks.jsonl) is missing\n");

  // An install-id that cannot be read: refused before the seed and before any block.
  testing::TempDir unreadable;
  fs::create_directory(unreadable.path() / "install-id");
  o = run({"mine", "--blocks", "1", "--datadir", unreadable.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: cannot read " + (unreadable.path() / "install-id").string() +
                       ": Is a directory (os error 21)\n");
  EXPECT_FALSE(fs::exists(unreadable.path() / "miner.seed"));

  // Dangling links at the data directory and at the seed path.
  const fs::path linked = work.path() / "linked";
  fs::create_symlink(work.path() / "gone", linked);
  o = run({"status", "--datadir", linked.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "could not open the data directory lock: " + linked.string() + " is a symbolic link to " +
                       (work.path() / "gone").string() + ", which does not exist; remove the link or create its target\n");
  testing::TempDir fresh;
  fs::create_symlink(work.path() / "no-seed", fresh.path() / "link.seed");
  o = run({"mine", "--blocks", "1", "--miner-seed", "link.seed", "--datadir", fresh.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: miner seed " + (fresh.path() / "link.seed").string() + " is a symbolic link to " +
                       (work.path() / "no-seed").string() +
                       ", which does not exist; remove the link or point it at the seed file\n");
  EXPECT_FALSE(fs::exists(work.path() / "no-seed"));
}

// SIGINT or SIGTERM stops mine after the block being mined; every block it printed is
// in the directory, and the run ends with an error saying how far it got.
TEST_F(Quintarosd, AnInterruptedMineKeepsEveryBlockItPrinted) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testing::TempDir dir;
    Child child = spawn_daemon({"mine", "--blocks", "100000", "--datadir", dir.path().string()}, env());
    // Let a few blocks come, then signal.
    std::string out;
    char buf[4096];
    while (count_mined(out) < 3) {
      const ssize_t n = ::read(child.out, buf, sizeof buf);
      ASSERT_GT(n, 0) << out;
      out.append(buf, static_cast<size_t>(n));
    }
    ::kill(child.pid, sig);
    auto [rest, status] = stop_child(child, std::chrono::steady_clock::now() + testing::paced(30s), SIGKILL);
    out += rest;
    EXPECT_EQ(status, 1) << out;
    const size_t printed = count_mined(out);
    EXPECT_NE(out.find("chain blocks=" + std::to_string(printed) + " "), std::string::npos) << out;
    auto loaded = test_store().load_or_new(dir.path(), types::NetworkId::Devnet);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->block_count(), printed);
    EXPECT_TRUE(test_store().is_own_file_trusted(dir.path()));
  }
}

// A kill in the middle of writing the seed (here a write past the file-size limit, which
// the kernel answers with SIGXFSZ) leaves no seed rather than an empty one that would make
// every later mine fail.
TEST_F(Quintarosd, AKillWhileWritingTheSeedLeavesNoSeed) {
  const std::string d = data_dir().string();
  ASSERT_EQ(run({"init", "--datadir", d}).status, 0);
  Child child = spawn_daemon({"mine", "--blocks", "1", "--datadir", d}, env(), rlim_t{32});
  auto [out, status] = stop_child(child, std::chrono::steady_clock::now() + testing::paced(30s), SIGKILL);
  ASSERT_EQ(status, 128 + SIGXFSZ) << out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "miner.seed")));
  // And the next run creates the seed and mines.
  const auto next = run({"mine", "--blocks", "1", "--datadir", d});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(count_mined(next.out), 1u);
}

// A real mine killed at random moments, a hundred times, in both encodings: each time
// the directory loads, holding at least every block printed before the kill, and the
// seed path of that run holds nothing or a whole seed.
TEST_F(Quintarosd, MineKilledAtRandomMomentsLosesNoPrintedBlock) {
  std::mt19937_64 rng(::testing::UnitTest::GetInstance()->random_seed());
  testing::TempDir binary, json;
  std::ofstream(json.path() / "blocks.jsonl");
  uint64_t kept[2] = {0, 0};
  int mid_run_kills = 0;
  // The window of kill moments spans at least twice the time this machine takes to the
  // first mined block, so that a slow build or a loaded machine still kills mid-run.
  const auto first_block = [&] {
    testing::TempDir probe;
    const auto start = std::chrono::steady_clock::now();
    Child child = spawn_daemon({"mine", "--blocks", "1000000", "--datadir", probe.path().string()}, env());
    std::string out;
    char buf[4096];
    while (count_mined(out) < 1) {
      const ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stop_child(child, std::chrono::steady_clock::now(), SIGKILL);
    return std::chrono::duration_cast<std::chrono::microseconds>(took);
  }();
  const int window_us = static_cast<int>(std::max<int64_t>(250'000, 2 * first_block.count()));
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const fs::path dir = (i % 2 ? json : binary).path();
    const std::string seed = "seed-" + std::to_string(i);
    Child child = spawn_daemon({"mine", "--blocks", "1000000", "--miner-seed", seed, "--datadir", dir.string()}, env());
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, window_us)(rng));
    auto [out, status] = stop_child(child, std::chrono::steady_clock::now() + delay, SIGKILL);
    ASSERT_EQ(status, 128 + SIGKILL) << out;
    mid_run_kills += out.find("miner..........") != std::string::npos;
    expect_no_partial_seed(dir / seed);

    auto loaded = test_store().load_or_new(dir, types::NetworkId::Devnet);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const uint64_t floor = kept[i % 2] + count_mined(out);
    EXPECT_GE(loaded->block_count(), floor) << out;
    kept[i % 2] = loaded->block_count();
  }
  RecordProperty("mid_run_kills", mid_run_kills);
  EXPECT_GT(kept[0] + kept[1], 0u);
}

}  // namespace
}  // namespace quintaros::quintarosd_app
