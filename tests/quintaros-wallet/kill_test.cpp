// The wallet killed at random moments of `sync` and `send`, again and again: the seed
// and the database must survive every kill, and no send the node received may be
// missing from the history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger/tx.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "types/environment.h"
#include "types/json_value.h"
#include "support/scripted_node.h"
#include "wallet/sync.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using wallet::testing::coinbase;
using wallet::testing::FakeChain;
using wallet::testing::Reply;
using wallet::testing::ScriptNode;

// The scripted node's threads run on, so the child only makes async-signal-safe calls.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

TEST(WalletKill, SeedDatabaseAndSentLinesSurviveKillsDuringSyncAndSend) {
  quintaros::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  std::string address;
  {
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value());
    address = w->address_string();
  }
  const std::string seed = quintaros::testing::read_file(dir / "wallet.seed");
  auto to = crypto::Address::decode(address);
  FakeChain chain;
  for (int i = 0; i < 40; ++i) chain.add_block({coinbase(*to, 600'000'000)});
  std::set<std::string> submitted;
  // The node mines every transaction it accepts into a block of its own.
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "submit_tx") {
      auto tx = types::from_json_value<ledger::tx::Transaction>(req["params"]["tx"]);
      if (!tx) return Reply::error("tx decode");
      submitted.insert(tx->txid().to_string());
      std::vector<crypto::Commitment> inputs;
      for (const auto& in : tx->inputs) inputs.push_back(in.commit);
      chain.add_block(tx->outputs, inputs);
    }
    return chain.answer(req);
  });

  const std::string bin = std::string(QUINTAROS_BIN_DIR) + "/quintaros-wallet";
  // One whole sync first, so that sends have coins to spend from the first round on.
  {
    const pid_t pid = spawn({bin, "--datadir", dir.string(), "--rpc", node.address(), "sync"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One whole send, timed: kill moments span at least twice its length, so that a slow
  // build or a loaded machine still kills sends half-way.
  int window_us = 150'000;
  {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn({bin, "--datadir", dir.string(), "--rpc", node.address(), "send", "--to", address,
                             "--amount", "1", "--memo", "kill test"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    window_us = std::max<int>(window_us, static_cast<int>(2 * took.count()));
  }
  const size_t submitted_before = submitted.size();
  std::mt19937 rng(19);
  int leftover_temporaries = 0, finished = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args = {bin, "--datadir", dir.string(), "--rpc", node.address()};
    if (rng() % 2) {
      args.insert(args.end(), {"send", "--to", address, "--amount", "1", "--memo", "kill test"});
    } else {
      args.push_back("sync");
    }
    const pid_t pid = spawn(args);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(window_us)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ++finished;

    EXPECT_EQ(quintaros::testing::read_file(dir / "wallet.seed"), seed);
    const fs::path tmp_db = dir / "wallet.seed.outputs.json.tmp";
    const bool leftover = fs::exists(tmp_db);
    if (leftover) ++leftover_temporaries;
    // Killed inside a save or not, the wallet opens without a hand repair; a leftover
    // temporary is set aside, not lost.
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value()) << w.error().report();
    EXPECT_EQ(w->notices().size(), leftover ? 1u : 0u);
    EXPECT_FALSE(fs::exists(tmp_db));
    std::set<std::string> sent;
    for (const auto& h : w->file().history)
      if (h.direction == wallet::Direction::Sent) sent.insert(h.txid);
    for (const auto& txid : submitted) EXPECT_TRUE(sent.contains(txid)) << "lost send " << txid;
  }
  RecordProperty("finished_runs", finished);
  RecordProperty("leftover_temporaries", leftover_temporaries);
  EXPECT_GT(submitted.size(), submitted_before);

  // Two whole syncs (the first offers the sends cut off before their submission again,
  // the node mines them, the second finds them): then no coin is held that a fresh
  // restore of the seed sees unspent, and both count the same balance.
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = spawn({bin, "--datadir", dir.string(), "--rpc", node.address(), "sync"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const fs::path restored_dir = tmp.path() / "restored";
  fs::create_directories(restored_dir);
  quintaros::testing::write_file(restored_dir / "wallet.seed", seed);
  auto restored = wallet::Wallet::open_at(restored_dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(restored.has_value());
  types::MapEnvironment env;
  ASSERT_TRUE(wallet::sync(*restored, wallet::NodeClient(node.address(), env), 0).has_value());
  auto killed = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(killed.has_value());
  std::set<crypto::Commitment> unspent_on_chain;
  for (const auto& o : restored->file().outputs)
    if (!o.spent) unspent_on_chain.insert(o.commit);
  for (const auto& c : killed->pending_input_commits())
    EXPECT_FALSE(unspent_on_chain.contains(c)) << "held for ever: " << c.to_hex();
  EXPECT_EQ(killed->balance(), restored->balance());
}

}  // namespace
}  // namespace quintaros::wallet_app
