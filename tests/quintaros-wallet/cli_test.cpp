/*
 * Runs the wallet's command line inside the test process and compares exit status and both output
 * streams with exact text. run() is the way in: it hands the arguments to wallet_main and returns
 * what was printed. Tests that need coins write them to a wallet on disk first, then run a command
 * on the same folder, so the files are the only link between the two. Where a node is needed, a
 * scripted one answers on a socket. Status 2 stands for a refused command line, 1 for a command
 * that was understood but failed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quintaros-wallet/commands.h"
#include "support/files.h"
#include "support/help_text.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"
#include "support/scripted_node.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using wallet::testing::FakeChain;
using wallet::testing::Reply;
using wallet::testing::ScriptNode;

struct Run {
  int status;
  std::string out, err;
};

Run run(std::vector<std::string> args) {
  args.insert(args.begin(), "quintaros-wallet");
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  // open_memstream grows a heap buffer as the program prints. It stores the address and size
  // through these pointers, so the four variables must outlive both streams.
  Io io{::open_memstream(&out_text, &out_size), ::open_memstream(&err_text, &err_size)};
  // Environment and clock are new for each run and the environment is empty, so the caller's shell
  // settings have no effect. Only what is on disk carries over to the next run.
  types::MapEnvironment env;
  types::ManualClock clock;
  const int status = wallet_main(args, env, clock, storage::Env::posix(), io);
  // The text pointers and sizes are sure to be current only after a flush or close, so both
  // streams are closed before the strings are built.
  std::fclose(io.out);
  std::fclose(io.err);
  // The copy uses the recorded size, so a zero byte in the output would not cut the text short.
  // The buffers belong to the caller and are freed once copied.
  Run r{status, std::string(out_text, out_size), std::string(err_text, err_size)};
  std::free(out_text);
  std::free(err_text);
  return r;
}

TEST(WalletCli, AboutShowsTheResolvedRpcAddress) {
  struct Case {
    std::vector<std::string> args;
    std::string rpc;
  };
  // The default port follows the network: 17883 for devnet, which is also the default network,
  // 17881 for mainnet and 17882 for testnet. An explicit --rpc replaces it and is shown as typed.
  // The second and third rows put --network on either side of the subcommand.
  const std::vector<Case> cases = {
      {{"about"}, "127.0.0.1:17883"},
      {{"--network", "mainnet", "about"}, "127.0.0.1:17881"},
      {{"about", "--network", "testnet"}, "127.0.0.1:17882"},
      {{"about", "--rpc", "node:1"}, "node:1"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "QUINTAROSCOIN (TAVRO) wallet\nProtocol v8\nShielded by default \u00b7 100% fee burn \u00b7 RPC " +
                         c.rpc + "\n");
  }
}

TEST(WalletCli, CommandsWithoutWalletCreateNoFile) {
  quintaros::testing::TempDir tmp;
  FakeChain chain;
  // verify_supply gets an error reply and any other method one fixed result, which is enough for
  // the two commands that only pass on what the node says.
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "verify_supply") return Reply::error("supply mismatch");
    return Reply::result(nlohmann::json{{"tip_height", 0}, {"network", "devnet"}, {"list", nlohmann::json::array()}});
  });
  const std::string dir = (tmp.path() / "d").string();
  auto status = run({"--datadir", dir, "--rpc", node.address(), "node-status"});
  EXPECT_EQ(status.status, 0);
  // The keys come out in alphabetical order, not in the order the reply was built in, and with an
  // indent of two.
  EXPECT_EQ(status.out, "{\n  \"list\": [],\n  \"network\": \"devnet\",\n  \"tip_height\": 0\n}\n");
  auto supply = run({"--datadir", dir, "--rpc", node.address(), "verify-supply"});
  EXPECT_EQ(supply.status, 1);
  EXPECT_EQ(supply.err, "Error: node error: supply mismatch\n");
  EXPECT_EQ(run({"--datadir", dir, "about"}).status, 0);
  // This check must stand before the balance run, because balance opens the wallet and so creates
  // the folder and its seed.
  EXPECT_FALSE(fs::exists(dir));
  auto balance = run({"--datadir", dir, "balance"});
  EXPECT_EQ(balance.status, 0);
  EXPECT_EQ(balance.out, "0.00000000 TAVRO\noutputs........ 0\n");
  EXPECT_TRUE(fs::exists(fs::path(dir) / "wallet.seed"));
}

TEST(WalletCli, InitTwiceAndTheKeyTexts) {
  quintaros::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  auto first = run({"init", "--datadir", dir});
  auto second = run({"--datadir", dir, "init"});
  EXPECT_EQ(first.status, 0);
  // Equal text, address included, shows that the second init found the existing seed and did not
  // replace it. The two calls also place --datadir on different sides of the subcommand.
  EXPECT_EQ(first.out, second.out);
  // Opened after init, so this reads the seed already there; its address and view key are the
  // expected values for the commands below.
  auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  EXPECT_EQ(first.out, "wallet......... " + (tmp.path() / "wallet.seed").string() +
                           "\nnetwork........ devnet\naddress........ " + w->address_string() +
                           "\n\nBack up the seed file. Losing it loses the coins permanently.\n");
  EXPECT_EQ(run({"--datadir", dir, "address"}).out, w->address_string() + "\n");
  auto view = run({"--datadir", dir, "export-view-key"});
  EXPECT_EQ(view.out, w->view_key_string() + "\n");
  // The warning goes to the error stream, so redirecting standard output to a file stores the key
  // line alone.
  EXPECT_EQ(view.err,
            "\nThis key reveals every amount and memo you send or receive.\nIt cannot spend. Share it only with someone "
            "you want to have that view.\n");
}

TEST(WalletCli, OutputsLines) {
  quintaros::testing::TempDir tmp;
  {
    auto w = wallet::Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    auto add = [&](uint64_t value, uint64_t height, bool spent, std::string memo) {
      wallet::OwnedOutput o;
      // Every byte is the same, so the listing's sixteen hex digits show that only the first eight
      // bytes of the commitment are printed.
      o.commit.bytes.fill(0xab);
      o.value = value;
      o.height = height;
      o.spent = spent;
      o.memo = std::move(memo);
      w->file().outputs.push_back(o);
    };
    // Values are in the smallest unit, with eight decimals to a coin: 150000000 prints as
    // 1.50000000 and 1 as 0.00000001. The nine-digit height of the second output is one wider than
    // its column, so it pushes the rest of its line along by one. Only the output with a memo gets
    // the memo suffix.
    add(150000000, 5, false, "");
    add(1250000000, 123456789, true, "tea");
    add(1, 7, false, "");
    ASSERT_TRUE(w->save().has_value());
  }
  auto r = run({"--datadir", tmp.path().string(), "outputs"});
  EXPECT_EQ(r.out,
            "unspent   1.50000000 TAVRO  height=5        abababababababab\n"
            "spent   12.50000000 TAVRO  height=123456789 abababababababab  memo: tea\n"
            "unspent   0.00000001 TAVRO  height=7        abababababababab\n");
}

TEST(WalletCli, ParserAndAmountErrors) {
  quintaros::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, so the parser refuses it.
  // 184467440738 fits, but as whole coins it is multiplied by 100000000 and passes the limit,
  // which gives the overflow error. With --darks it is not multiplied, so that run gets as far as
  // the bad recipient. The overflow row has the same bad recipient, so the amount is checked
  // first.
  const std::vector<Case> cases = {
      {{}, 2, ""},
      {{"send", "--to", "x", "--amount", "1.5"}, 2, "--amount: 1.5 is not an unsigned 64-bit integer"},
      {{"send", "--to", "x", "--amount", "-1"}, 2, ""},
      {{"send", "--to", "x", "--amount", "18446744073709551616", "--darks"}, 2, ""},
      {{"send", "--to", "x"}, 2, ""},
      {{"--network", "regtest", "about"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"send", "--to", "x", "--amount", "184467440738"}, 1, "Error: amount overflow\n"},
      {{"send", "--to", "x", "--amount", "184467440738", "--darks"}, 1,
       "Error: recipient address rejected: malformed address\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Some send rows pass the parser, so they get a temporary folder and stay away from the user's
    // own wallet.
    if (!args.empty() && args[0] == "send") args.insert(args.begin(), {"--datadir", dir});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = run(args);
    EXPECT_EQ(r.status, c.status);
    // An empty prefix matches any text, so those rows check the status alone.
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
  EXPECT_EQ(run({"--version"}).out, "quintaros-wallet 2.0.1\n");
}

TEST(WalletCli, EveryOptionAndSubcommandHasAHelpLine) {
  EXPECT_EQ(run({"-V"}).out, "quintaros-wallet 2.0.1\n");
  // The empty name stands for the top-level help. The list is kept by hand: a new subcommand is
  // covered only once its name is added here.
  for (const std::string name :
       {"", "about", "init", "address", "export-view-key", "sync", "follow", "rescan", "balance", "outputs", "send",
        "node-status", "verify-supply", "prove-output", "export-receipt", "verify-receipt", "invoice", "till"}) {
    SCOPED_TRACE(name);
    const auto r = name.empty() ? run({"--help"}) : run({"help", std::string(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(quintaros::testing::undocumented_entries(r.out), std::vector<std::string>{}) << r.out;
  }
  const auto top = run({"--help"}).out;
  for (const char* text : {"QR_RPC_TOKEN", "wallet.seed.outputs.json", "--seed-file SEED_FILE=wallet.seed", "miner.seed"}) {
    EXPECT_NE(top.find(text), std::string::npos) << text << "\n" << top;
  }
}

TEST(WalletCli, ErrorReportWithItsCause) {
  quintaros::testing::TempDir tmp;
  std::string address;
  {
    // This node exists only to obtain a local address. It is gone when the scope ends, so the send
    // below finds nobody listening there.
    ScriptNode gone([](const nlohmann::json&, const std::string&) { return Reply{}; });
    address = gone.address();
  }
  auto w = wallet::Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  wallet::OwnedOutput o;
  o.commit.bytes.fill(3);
  // 100 coins, enough for the payment of 1. The two hex strings are padded to 64 digits, which
  // makes 32 bytes each.
  o.value = 10'000'000'000;
  o.blind_hex = "07" + std::string(62, '0');
  o.key_offset_hex = "09" + std::string(62, '0');
  w->file().outputs.push_back(o);
  ASSERT_TRUE(w->save().has_value());
  auto r = run({"--datadir", tmp.path().string(), "--rpc", address, "send", "--to", w->address_string(), "--amount", "1"});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the text after the address is the reason for the failed
  // connection and may vary.
  EXPECT_TRUE(r.err.starts_with("Error: no answer from the node; the payment stays pending, its coins held, and the "
                                "next `sync` or `follow` submits it again\n\nCaused by:\n    cannot reach quintarosd at " +
                                address + ": "))
      << r.err;
  // The whole 100-coin output is held as the input of the pending payment, so nothing counts as
  // available, not even the change. A separate run sees this, so the payment was saved to disk
  // although the send failed.
  EXPECT_EQ(run({"--datadir", tmp.path().string(), "balance"}).out, "0.00000000 TAVRO\noutputs........ 0\n");
}

// A file or folder the wallet cannot use is named in the headline with what to do; the
// reason stays below it.
TEST(WalletCli, FileRefusalsNameThePathAndTheFix) {
  quintaros::testing::TempDir tmp;
  const std::string d = tmp.path().string();
  const std::string plain = d + "/plain";
  quintaros::testing::write_file(plain, "x");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // of the wallet folder
    std::vector<std::string> args;
    // {w} stands for the case's own wallet folder, whose path is known only when the loop runs.
    std::string err;
  };
  const std::string seed_lines =
      "Error: {w}/wallet.seed is not a wallet seed; restore the seed file from its backup, or point --seed-file at "
      "the right file\n\nCaused by:\n";
  // A single cause is printed without a number, while two or more are counted from 0. The /proc
  // row relies on a place where even root cannot create a folder, so it does not depend on which
  // user runs the tests.
  const std::vector<Case> cases = {
      {"data directory under a file", [](const fs::path&) {}, {"--datadir", plain + "/w", "init"},
       "Error: cannot look into the folder " + plain + "/w; choose another --datadir or --seed-file, or give this "
       "user access to it\n\nCaused by:\n    Not a directory\n"},
      {"data directory the system refuses", [](const fs::path&) {}, {"--datadir", "/proc/quintaros-none/w", "init"},
       "Error: /proc/quintaros-none/w cannot be created; choose another --datadir, or create the folder first\n\n"
       "Caused by:\n    No such file or directory\n"},
      {"seed folder under a file", [](const fs::path& w) { quintaros::testing::write_file(w / "f", "x"); },
       {"--seed-file", "f/sub/wallet.seed", "init"},
       "Error: cannot look into the folder {w}/f/sub; choose another --datadir or --seed-file, or give this user "
       "access to it\n\nCaused by:\n    Not a directory\n"},
      {"seed that is a folder", [](const fs::path& w) { fs::create_directories(w / "wallet.seed"); }, {"address"},
       "Error: cannot read the seed file {w}/wallet.seed; point --seed-file at this wallet's seed, or give this user "
       "read access to it\n\nCaused by:\n    Is a directory\n"},
      {"seed not hex", [](const fs::path& w) { quintaros::testing::write_file(w / "wallet.seed", "zz"); }, {"address"},
       seed_lines + "    0: seed file is not hex\n    1: Invalid character 'z' at position 0\n"},
      {"seed too short", [](const fs::path& w) { quintaros::testing::write_file(w / "wallet.seed", "00"); },
       {"address"}, seed_lines + "    seed must be 32 bytes of hex\n"},
      {"damaged database",
       [](const fs::path& w) {
         // Sixty-four hex digits form a valid 32-byte seed, so the run gets past the seed checks
         // and fails at the cut-off database.
         quintaros::testing::write_file(w / "wallet.seed", std::string(64, '1'));
         quintaros::testing::write_file(w / "wallet.seed.outputs.json", "{");
       },
       {"balance"},
       "Error: cannot open the wallet database {w}/wallet.seed.outputs.json; restore it from its backup, or move it "
       "aside and run sync to rebuild it from the seed (sent payments and receipts are kept only in it)\n\n"
       "Caused by:\n    0: wallet database is damaged or unsupported; original file preserved\n"
       "    1: EOF while parsing an object at line 1 column 1\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, w0, w1 and so on, so the damage done by one is not seen
    // by the next.
    const fs::path w = tmp.path() / ("w" + std::to_string(n++));
    fs::create_directories(w);
    c.prepare(w);
    std::vector<std::string> args = c.args;
    // Rows that begin with their own --datadir are testing that path and keep it; the others are
    // pointed at the prepared folder.
    if (c.args.front() != "--datadir") args.insert(args.begin(), {"--datadir", w.string()});
    std::string err = c.err;
    // The search starts over after each replacement. It ends because the inserted path does not
    // itself contain {w}.
    for (size_t at; (at = err.find("{w}")) != std::string::npos;) err.replace(at, 3, w.string());
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

// A text option that is not UTF-8 would be stored in the database, which then no longer
// opens: the parser refuses it before anything is built, saved or sent.
TEST(WalletCli, TextOptionsThatAreNotUtf8AreRefusedBeforeAnythingHappens) {
  quintaros::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  std::string own;
  {
    auto w = wallet::Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value());
    // With a coin in the database, a valid recipient and a node that answers, the send row has
    // nothing wrong with it but its memo.
    wallet::OwnedOutput o;
    o.commit.bytes.fill(3);
    o.value = 10'000'000'000;
    o.blind_hex = "07" + std::string(62, '0');
    o.key_offset_hex = "09" + std::string(62, '0');
    w->file().outputs.push_back(o);
    ASSERT_TRUE(w->save().has_value());
    own = w->address_string();
  }
  FakeChain chain;
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });
  struct Case {
    std::string option;
    std::vector<std::string> args;
  };
  // The byte e9 opens a three-byte UTF-8 sequence that never follows, and ff cannot occur in UTF-8
  // at all. The option name in each row must appear in the error.
  const std::vector<Case> cases = {
      {"--memo", {"send", "--to", own, "--amount", "1", "--memo", "caf\xe9"}},
      {"--reference", {"invoice", "--reference", "caf\xe9"}},
      {"--description", {"invoice", "--reference", "r1", "--description", "\xff"}},
  };
  const std::string db = tmp.path() / "wallet.seed.outputs.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Read again for every case, so the comparison after the run covers that run alone.
    const std::string before = quintaros::testing::read_file(db);
    std::vector<std::string> args = {"--datadir", dir, "--rpc", node.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.option), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    EXPECT_EQ(quintaros::testing::read_file(db), before);
    // No method was recorded, so no request reached the node. The balance run then proves that the
    // database still opens, with its one output of 100 coins free.
    EXPECT_TRUE(node.methods().empty());
    auto balance = run({"--datadir", dir, "balance"});
    EXPECT_EQ(balance.status, 0) << balance.err;
    EXPECT_EQ(balance.out, "100.00000000 TAVRO\noutputs........ 1\n");
  }
}

}  // namespace
}  // namespace quintaros::wallet_app
