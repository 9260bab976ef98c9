// Money that moves on real daemons: a payment from the miner's own matured coinbase,
// submitted by RPC, pooled, mined and seen in the scan feed; double spends; scan
// subscriptions; "mine_one"; and a stop during a hopeless "mine_one" in-process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "consensus/blocks.h"
#include "node/node_handle.h"
#include "support/network_fixture.h"
#include "support/process_fixture.h"
#include "node/rpc/chain_methods.h"
#include "support/mining.h"
#include "support/temp_dir.h"
#include "types/bytes.h"
#include "types/json_value.h"
#include "support/pace.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;
using ledger::tx::Transaction;

// The "error" text of a request, or "" when it succeeded.
std::string error_of(DaemonProcess& node, const std::string& method, const nlohmann::json& params) {
  auto res = node.request({{"method", method}, {"params", params}, {"id", 1}});
  if (!res) return "no answer";
  return (*res)["error"].is_null() ? "" : (*res)["error"].get<std::string>();
}

uint64_t blocks(DaemonProcess& node) {
  const auto s = node.call("status");
  return s.is_object() && s.contains("blocks") ? s["blocks"].get<uint64_t>() : 0;
}

// Lines of one connection, kept whole across reads.
struct LineReader {
  int fd;
  std::string buffer;
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit) {
    quintaros::testing::PacedDeadline end(limit);
    char buf[65536];
    while (buffer.find('\n') == std::string::npos) {
      if (end.passed()) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(end.wall_left().count() + 1, 500)));
      if (ready < 0) return std::nullopt;
      if (ready == 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<size_t>(n));
    }
    const size_t at = buffer.find('\n');
    auto line = nlohmann::json::parse(buffer.substr(0, at), nullptr, false);
    buffer.erase(0, at + 1);
    if (line.is_discarded()) return std::nullopt;
    return line;
  }
};

nlohmann::json tx_params(const Transaction& tx) { return {{"tx", types::to_json_value(tx)}}; }

struct TxProcess : ::testing::Test {
  testing::TempDir work;
  fs::path miner_dir() const { return work.path() / "miner"; }
  fs::path copy_dir() const { return work.path() / "copy"; }
};

TEST_F(TxProcess, PaymentIsPooledMinedAndScannedAndDoubleSpendsAreRefused) {
  // A chain with matured coinbases paying the miner's key.
  {
    DaemonProcess miner(miner_dir(), {"--mine"});
    ASSERT_TRUE(miner.wait_for_rpc());
    ASSERT_TRUE(wait_until([&] { return blocks(miner) >= 16; }, 120s));
    ASSERT_EQ(miner.stop(), 0);
  }
  const auto wallet = miner_wallet(miner_dir());
  const auto payee = testing::Wallet::from_byte(42);

  // The same chain on a node that does not mine: a pending payment stays pending.
  fs::create_directories(copy_dir());
  for (const auto& e : fs::directory_iterator(miner_dir()))
    if (e.is_regular_file() && e.path().filename() != ".quintaros-lock") fs::copy_file(e.path(), copy_dir() / e.path().filename());
  Transaction first;
  Transaction twin;
  {
    DaemonProcess node(copy_dir());
    ASSERT_TRUE(node.wait_for_rpc());
    ASSERT_TRUE(wait_until(
        [&] {
          const auto st = node.call("status");
          return st.is_object() && st.contains("loading") && st["loading"].is_boolean() && !st["loading"].get<bool>();
        },
        60s));
    EXPECT_EQ(error_of(node, "mine_one", nullptr), "mining not enabled on this node");

    const auto coin = coinbase_at(node, 1);
    first = testing::pay(wallet, coin, payee.address, 50'000'000, 1'000'000, types::NetworkId::Devnet);
    twin = testing::pay(wallet, coin, payee.address, 70'000'000, 1'000'000, types::NetworkId::Devnet);
    const auto accepted = node.call("submit_tx", tx_params(first));
    EXPECT_EQ(accepted, nlohmann::json({{"accepted", true}, {"txid", first.txid().to_string()}}));
    EXPECT_EQ(node.call("submit_tx", tx_params(first)), accepted);  // already pending
    EXPECT_EQ(node.call("status")["mempool"], 1);
    EXPECT_EQ(error_of(node, "submit_tx", tx_params(twin)), "another pending transaction already spends one of these inputs");
    Transaction coinbase_kernel = first;
    coinbase_kernel.kernels.at(0).feature = crypto::KernelFeature::Coinbase;
    EXPECT_EQ(error_of(node, "submit_tx", tx_params(coinbase_kernel)), "coinbase transactions are not relayed");
    EXPECT_TRUE(error_of(node, "submit_tx", nullptr).starts_with("tx decode: "));
    EXPECT_EQ(node.stop(), 0);
  }

  // On the mining node the payment is mined; the scan feed shows what it spent and made.
  DaemonProcess miner(miner_dir(), {"--mine"});
  ASSERT_TRUE(miner.wait_for_rpc());
  const uint64_t from = blocks(miner);
  ASSERT_EQ(miner.call("submit_tx", tx_params(first))["txid"], first.txid().to_string());
  const std::string spent = types::to_hex(first.inputs.at(0).commit.bytes);
  nlohmann::json found;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto chunk = miner.call("scan_feed", {{"from", from}, {"limit", 1024}});
        if (!chunk.is_object()) return false;
        for (const auto& s : chunk["spent"])
          if (s == spent) {
            found = chunk;
            return true;
          }
        return false;
      },
      60s));
  std::set<std::string> made;
  for (const auto& o : found["outputs"]) made.insert(o["commit"].get<std::string>());
  for (const auto& o : first.outputs) EXPECT_TRUE(made.contains(types::to_hex(o.commit.bytes)));
  EXPECT_EQ(error_of(miner, "submit_tx", tx_params(twin)), "ledger: input " + spent + " does not exist in the UTXO set");

  // "mine_one" races the node's own miner: a refusal names the chain's reason; one
  // success must be the block now at its height.
  // One search thread against the node's many loses most rounds, so the rounds are
  // bounded by time, not by count.
  nlohmann::json mined;
  std::set<std::string> refusals;
  quintaros::testing::PacedDeadline deadline(180s);
  while (!mined.is_object() && !deadline.passed()) {
    auto res = miner.request({{"method", "mine_one"}, {"id", 1}});
    ASSERT_TRUE(res);
    if ((*res)["error"].is_null())
      mined = (*res)["result"];
    else
      refusals.insert((*res)["error"].get<std::string>());
  }
  ASSERT_TRUE(mined.is_object()) << refusals.size();
  // A stale template is refused for its height before its link is looked at.
  for (const auto& r : refusals) EXPECT_TRUE(r == "unexpected height" || r == "previous hash does not link to our tip") << r;
  EXPECT_EQ(mined["reward"], "6.00000000 TAVRO");
  const auto headers = miner.call("get_headers", {{"from", mined["height"]}, {"limit", 1}});
  EXPECT_EQ(headers["headers"][0]["hash"], mined["hash"]);
  EXPECT_EQ(miner.stop(), 0);
}

// Three nodes in a line, A - B - C, where only A mines: a payment submitted to C travels
// through B to A, is mined there, and every node ends on the same UTXO set.
TEST_F(TxProcess, APaymentSubmittedAtOneEndIsMinedAtTheOther) {
  DaemonProcess a(work.path() / "a", {"--mine"});
  ASSERT_TRUE(a.wait_for_rpc()) << a.log();
  ASSERT_TRUE(wait_until([&] { return blocks(a) >= 16; }, 120s)) << a.log();
  DaemonProcess b(work.path() / "b", {"--connect", a.p2p_addr()});
  ASSERT_TRUE(b.wait_for_rpc());
  DaemonProcess c(work.path() / "c", {"--connect", b.p2p_addr()});
  ASSERT_TRUE(c.wait_for_rpc());
  ASSERT_TRUE(wait_until([&] { return blocks(c) >= 16 && blocks(b) >= 16; }, 60s)) << c.log() << b.log();

  const auto wallet = miner_wallet(work.path() / "a");
  const auto payee = testing::Wallet::from_byte(43);
  const auto pay = testing::pay(wallet, coinbase_at(c, 1), payee.address, 50'000'000, 1'000'000,
                                types::NetworkId::Devnet);
  const uint64_t from = blocks(a) > 0 ? blocks(a) - 1 : 0;
  ASSERT_EQ(c.call("submit_tx", tx_params(pay))["txid"], pay.txid().to_string()) << c.log();

  // C is connected to B alone, so A can only have it through B's relay.
  const std::string spent = types::to_hex(pay.inputs.at(0).commit.bytes);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto chunk = a.call("scan_feed", {{"from", from}, {"limit", 1024}});
        if (!chunk.is_object()) return false;
        for (const auto& s : chunk["spent"])
          if (s == spent) return true;
        return false;
      },
      60s))
      << a.log() << b.log() << c.log();

  // Every node holds the block that spent it and drops it from its pool.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto ra = a.call("get_utxo_root");
        return ra.is_object() && ra == b.call("get_utxo_root") && ra == c.call("get_utxo_root") &&
               b.call("status")["mempool"] == 0 && c.call("status")["mempool"] == 0;
      },
      60s))
      << a.call("get_utxo_root").dump() << b.call("get_utxo_root").dump() << c.call("get_utxo_root").dump();
  EXPECT_EQ(error_of(c, "submit_tx", tx_params(pay)), "ledger: input " + spent + " does not exist in the UTXO set");
  for (auto* n : {&c, &b, &a}) EXPECT_EQ(n->stop(), 0);
}

TEST_F(TxProcess, SubscriptionGetsAChunkPerNewTip) {
  DaemonProcess miner(miner_dir(), {"--mine"});
  ASSERT_TRUE(miner.wait_for_rpc());
  const int fd = connect_loopback(miner.rpc_port());
  ASSERT_GE(fd, 0);
  const std::string request = R"({"method":"scan_subscribe","params":{"from":0},"id":"s"})" "\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  LineReader reader{fd, {}};
  auto first = reader.next(30s);
  ASSERT_TRUE(first);
  nlohmann::json line = *first;
  ASSERT_EQ(line["id"], "s");
  uint64_t next = line["result"]["blocks"].get<uint64_t>() > 0 ? line["result"]["scanned_to"].get<uint64_t>() + 1 : 0;
  for (int i = 0; i < 3; ++i) {
    auto got = reader.next(60s);
    ASSERT_TRUE(got);
    line = *got;
    SCOPED_TRACE(line.dump().substr(0, 200));
    EXPECT_EQ(line["id"], "s");
    EXPECT_EQ(line["result"]["heartbeat"], false);
    EXPECT_EQ(line["result"]["from"], next);
    ASSERT_GE(line["result"]["blocks"].get<uint64_t>(), 1u);
    next = line["result"]["scanned_to"].get<uint64_t>() + 1;
  }
  ::close(fd);
  EXPECT_EQ(miner.stop(), 0);
}

// A search no one could finish: only the node's stop ends it, and shutdown then joins
// the request's thread in time and saves.
TEST(MineOneShutdown, StopDuringAHopelessSearchKeepsTheDeadline) {
  testing::TempDir dir;
  types::MapEnvironment env;
  NodeConfig config;
  config.datadir = dir.path() / "node";
  config.network = types::NetworkId::Devnet;
  config.listen = "127.0.0.1:0";
  config.rpc_listen = "127.0.0.1:" + std::to_string(free_port());
  config.miner_address = testing::Wallet::from_byte(3).address;
  NodeSeams seams;
  seams.files = &storage::Env::posix();
  seams.env = &env;
  seams.clock = &types::system_clock();
  seams.processors = 2;
  seams.timings.shutdown_deadline = 5s;
  auto node = NodeHandle::start(std::move(config), seams);
  ASSERT_TRUE(node) << node.error().message;
  node->inner()->inner.mining_enabled->store(false);  // the request alone searches

  std::atomic<bool> searching{false};
  std::string answer;
  rpc::MineOneHooks hooks;
  hooks.before_search = [&](consensus::BlockTemplate& t) {
    t.block.header.difficulty = UINT64_MAX;
    searching = true;
  };
  node->workers()->spawn([&, state = node->inner()] {
    auto r = rpc::mine_one(*state, 0, hooks);
    answer = r ? "mined" : r.error();
  });
  ASSERT_TRUE(wait_until([&] { return searching.load(); }, 10s));
  const auto began = std::chrono::steady_clock::now();
  const auto stopped = node->shutdown();
  EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(answer, "node is shutting down");
}

}  // namespace
}  // namespace quintaros::node::test_support
