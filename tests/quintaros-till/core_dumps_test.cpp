// The started till turns core dumps off for itself before it reads its view key: an
// aborted run leaves no core holding the view secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/core_dumps.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/scripted_node.h"
#include "wallet/wallet.h"

namespace quintaros::till_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wallet::testing::FakeChain;
using wallet::testing::Reply;
using wallet::testing::ScriptNode;

TEST(TillProcess, TheStartedTillCannotDumpCore) {
  quintaros::testing::TempDir tmp;
  const fs::path till = tmp.path() / "till";
  const fs::path key = tmp.path() / "view.key";
  {
    auto w = wallet::Wallet::open_at(tmp.path() / "wallet", types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value());
    fs::create_directory(till);
    fs::permissions(till, fs::perms::owner_all);
    quintaros::testing::write_file(till / ".quintaros-checkout-devnet", "devnet\n");
    quintaros::testing::write_file(key, w->view_key_string() + "\n");
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  }
  quintaros::testing::hand_over(tmp.path());
  // The node holds its answer, so the till is still running when it is looked at.
  FakeChain chain;
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    Reply r = chain.answer(req);
    r.delay = 3000ms;
    return r;
  });
  const std::string bin = std::string(QUINTAROS_BIN_DIR) + "/quintaros-till";
  const auto started = quintaros::testing::start_unprivileged(
      bin, {"--datadir", till.string(), "--view-key-file", key.string(), "--rpc", node.address(), "till"});
  ASSERT_GT(started.pid, 0);
  const auto settings = quintaros::testing::settled_dump_settings(started.pid, bin, 3000ms);
  ::kill(started.pid, SIGKILL);
  quintaros::testing::finish(started.pid, started.err);
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->dumpable);
  EXPECT_EQ(settings->core_limit, "0 0");
}

}  // namespace
}  // namespace quintaros::till_app
