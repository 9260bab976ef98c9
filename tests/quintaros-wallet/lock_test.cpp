// Runs of quintaros-wallet side by side on one wallet: the lock beside the seed keeps
// every change a read-modify-write, so concurrent sends keep every line and never spend
// one coin twice, and a run that cannot get the lock says so. The started program also
// shows that it turned core dumps off for itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/core_dumps.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/environment.h"
#include "support/scripted_node.h"
#include "wallet/send.h"
#include "wallet/sync.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wallet::testing::coinbase;
using wallet::testing::FakeChain;
using wallet::testing::Reply;
using wallet::testing::ScriptNode;

const std::string kWalletBin = std::string(QUINTAROS_BIN_DIR) + "/quintaros-wallet";

// While another run holds the lock, a second one waits for it, then gives up with the
// lock's message; meanwhile the kernel shows it not dumpable and with no core size.
TEST(WalletRuns, ABusyWalletIsRefusedAndTheWaitingRunCannotDumpCore) {
  quintaros::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  ASSERT_TRUE(wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix()).has_value());
  quintaros::testing::hand_over(tmp.path());
  const int held = ::open((dir / "wallet.seed.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const auto started = quintaros::testing::start_unprivileged(kWalletBin, {"--datadir", dir.string(), "balance"});
  ASSERT_GT(started.pid, 0);
  const auto settings = quintaros::testing::settled_dump_settings(started.pid, kWalletBin, wallet::kLockWait);
  const auto [status, err] = quintaros::testing::finish(started.pid, started.err);
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->dumpable);
  EXPECT_EQ(settings->core_limit, "0 0");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: another quintaros-wallet run is using this wallet\n");

  ::close(held);
  const auto after = quintaros::testing::run_program(kWalletBin, {"--datadir", dir.string(), "balance"});
  EXPECT_EQ(after.status, 0) << after.err;
}

// Six sends started together on one wallet, against a node that takes them and against
// none at all: every run keeps its line, and no coin is chosen by two of them.
TEST(WalletRuns, ConcurrentSendsKeepEveryLineAndNeverShareACoin) {
  constexpr int kSends = 6;
  struct Case {
    std::string name;
    bool node_up;
  };
  for (const Case& c : {Case{"node accepting", true}, Case{"node stopped", false}}) {
    SCOPED_TRACE(c.name);
    quintaros::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "w";
    FakeChain chain;
    std::string own;
    {
      auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
      ASSERT_TRUE(w.has_value());
      own = w->address_string();
      for (int i = 0; i < kSends + 2; ++i) chain.add_block({coinbase(w->address(), 600'000'000)});
      ScriptNode serving([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });
      types::MapEnvironment env;
      ASSERT_TRUE(wallet::sync(*w, wallet::NodeClient(serving.address(), env), 0).has_value());
    }
    std::optional<ScriptNode> node;
    std::string rpc;
    if (c.node_up) {
      node.emplace([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });
      rpc = node->address();
    } else {
      ScriptNode gone([](const nlohmann::json&, const std::string&) { return Reply{}; });
      rpc = gone.address();
    }
    std::vector<quintaros::testing::Outcome> outcomes(kSends);
    std::vector<std::thread> runs;
    for (int i = 0; i < kSends; ++i) {
      runs.emplace_back([&, i] {
        outcomes[static_cast<size_t>(i)] = quintaros::testing::run_program(
            kWalletBin, {"--datadir", dir.string(), "--rpc", rpc, "send", "--to", own, "--amount", "1"});
      });
    }
    for (auto& t : runs) t.join();
    for (const auto& o : outcomes) {
      if (c.node_up) {
        EXPECT_EQ(o.status, 0) << o.err;
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.err.starts_with("Error: " + std::string(wallet::kNoAnswer))) << o.err;
      }
    }
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value());
    std::set<std::string> txids;
    std::set<crypto::Commitment> spent;
    size_t inputs = 0;
    for (const auto& h : w->file().history) {
      if (h.direction != wallet::Direction::Sent) continue;
      EXPECT_TRUE(h.is_pending_send());
      txids.insert(h.txid);
      inputs += h.spent_commits.size();
      spent.insert(h.spent_commits.begin(), h.spent_commits.end());
    }
    EXPECT_EQ(txids.size(), static_cast<size_t>(kSends));
    EXPECT_EQ(spent.size(), inputs) << "a coin was chosen by two sends";
    EXPECT_EQ(w->spendable_count(), 2u);
  }
}

}  // namespace
}  // namespace quintaros::wallet_app
