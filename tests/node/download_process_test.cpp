// A node with an empty chain downloads a 2,000-block chain with transactions from one
// peer, ten times over: every run pages all the way to the tip. A run that falls back
// to single blocks, or that the peer takes for a fork of its own, is a stalled download
// even when it ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process_fixture.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;

constexpr uint64_t kBlocks = 2000;
constexpr int kRuns = 10;

nlohmann::json status_of(DaemonProcess& node) {
  auto s = node.call("status");
  return s.is_object() ? s : nlohmann::json::object();
}

TEST(DownloadProcess, TenDownloadsOfA2000BlockChainPageToTheTip) {
#if defined(QUINTAROS_SANITIZED)
  // Under the sanitizers the daemons run several times slower and the ten downloads
  // alone take longer than the rest of the suite; how the download pages does not
  // depend on the instrumentation, and the plain build shows it.
  GTEST_SKIP() << "the plain build runs the ten downloads";
#endif
  testing::TempDir work;
  const Chain& chain = storage::test_support::devnet_chain(kBlocks, true);
  {
    types::MapEnvironment env;
    storage::StoreOptions options;
    options.env = &storage::Env::posix();
    options.clock = &types::system_clock();
    options.environment = &env;
    ASSERT_TRUE(storage::ChainStore(options).save(work.path() / "source", chain));
  }
  const std::string tip = chain.tip_hash().to_string();
  const std::string root = chain.utxo_root().to_string();

  DaemonProcess source(work.path() / "source");
  ASSERT_TRUE(source.wait_for_rpc()) << source.log();
  ASSERT_TRUE(wait_until([&] { return status_of(source).value("loading", true) == false; }, 120s)) << source.log();
  ASSERT_EQ(status_of(source)["tip"], tip);

  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const fs::path dir = work.path() / ("node-" + std::to_string(run));
    DaemonProcess node(dir, {"--connect", source.p2p_addr()});
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    // The limit is a generous multiple of an idle machine's download; a stalled one
    // creeps at a block per status cycle and needs far longer.
    ASSERT_TRUE(wait_until([&] { return status_of(node).value("tip", std::string()) == tip; }, 120s))
        << "blocks: " << status_of(node).value("blocks", uint64_t{0}) << "\n"
        << node.log();
    const auto end = status_of(node);
    EXPECT_EQ(end["blocks"], kBlocks);
    EXPECT_EQ(end["utxo_root"], root);
    EXPECT_EQ(end["supply_invariant_ok"], true);
    EXPECT_EQ(node.stop(), 0);
    const std::string log = node.log();
    EXPECT_EQ(log.find("accepted block"), std::string::npos) << log;  // every block came in a page
    EXPECT_NE(log.find("extended +"), std::string::npos) << log;
  }
  const std::string served = source.log();
  EXPECT_EQ(served.find("is ahead on a fork"), std::string::npos) << served;
  EXPECT_EQ(served.find("which was behind"), std::string::npos) << served;
  EXPECT_EQ(source.stop(), 0);
}

}  // namespace
}  // namespace quintaros::node::test_support
