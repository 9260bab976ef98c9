// The wallet program against a real devnet node: the miner's own seed syncs its
// matured coinbases, pays a second wallet, both see the payment once mined,
// `follow` prints the blocks that pay it, and a send the node never answered
// stays pending until the node takes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <filesystem>
#include <future>
#include <thread>

#include "ledger/tx.h"
#include "support/process_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wallet_program.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "support/scripted_node.h"
#include "wallet/send.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node::test_support::DaemonProcess;
using node::test_support::wait_until;
using quintaros::testing::field_of;
using quintaros::testing::WalletProgram;

uint64_t blocks(DaemonProcess& node) {
  const auto s = node.call("status");
  return s.is_object() && s.contains("blocks") && s["blocks"].is_number() ? s["blocks"].get<uint64_t>() : 0;
}

// A wallet whose seed is the one the node mines to.
WalletProgram miner_wallet(const fs::path& root, const DaemonProcess& node, const fs::path& node_dir) {
  const fs::path dir = root / "miner-wallet";
  fs::create_directories(dir);
  fs::copy_file(node_dir / "miner.seed", dir / "wallet.seed");
  fs::permissions(dir / "wallet.seed", fs::perms::owner_read | fs::perms::owner_write);
  return WalletProgram{dir, "127.0.0.1:" + std::to_string(node.rpc_port())};
}

std::string miner_address(const WalletProgram& w) {
  const auto r = w.run({"address"});
  EXPECT_EQ(r.status, 0) << r.err;
  return quintaros::testing::lines_of(r.out).empty() ? "" : quintaros::testing::lines_of(r.out)[0];
}

// A loopback address where nobody listens while it lives: its port is bound and never
// listened on, so a connection is refused and no other program can take the port. A port
// that was merely free a moment ago (a stopped node's) may be another test's node by now.
class RefusingAddress {
 public:
  RefusingAddress() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  RefusingAddress(const RefusingAddress&) = delete;
  RefusingAddress& operator=(const RefusingAddress&) = delete;
  ~RefusingAddress() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct RealNode : ::testing::Test {
  quintaros::testing::TempDir work;
  fs::path node_dir() const { return work.path() / "node"; }
};

TEST_F(RealNode, MinerSeedSyncsPaysASecondWalletAndFollowPrintsNewBlocks) {
  DaemonProcess node(node_dir(), {"--mine"});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  // Coinbases mature after 10 blocks on devnet; a few more give coins to spend.
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= 13; }, 90s)) << node.log();
  auto miner = miner_wallet(work.path(), node, node_dir());
  WalletProgram payee{work.path() / "payee", miner.rpc};

  const auto init = payee.run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string payee_address = field_of(init.out, "address........ ");
  ASSERT_TRUE(payee_address.starts_with("qr")) << init.out;

  const auto synced = miner.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_NE(field_of(synced.out, "balance........ "), "0.00000000 TAVRO") << synced.out;
  EXPECT_NE(field_of(synced.out, "new outputs.... "), "0") << synced.out;

  const auto sent = miner.run({"send", "--to", payee_address, "--amount", "2", "--memo", "first payment"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;

  // Mined: the payee sees two coins, and the miner's line is no longer pending.
  const uint64_t after_send = blocks(node);
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= after_send + 2; }, 60s)) << node.log();
  std::string payee_balance;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = payee.run({"sync"});
        payee_balance = field_of(r.out, "balance........ ");
        return r.status == 0 && payee_balance == "2.00000000 TAVRO";
      },
      30s))
      << payee_balance;
  const auto outputs = payee.run({"outputs"});
  EXPECT_NE(outputs.out.find("memo: first payment"), std::string::npos) << outputs.out;
  // Taken before the sync. A line gives the tip of the chunk that woke `follow`, and the
  // first chunk, written as it subscribes, gives the tip of that moment: still this one
  // when no block came meanwhile and the block the line counts came just after. So every
  // line stands at this height or above, whatever the node mines while the programs start.
  const auto before_follow = node.call("status");
  ASSERT_TRUE(before_follow.contains("tip_height")) << before_follow.dump();
  const uint64_t at_follow = before_follow["tip_height"].get<uint64_t>();
  const auto miner_after = miner.run({"sync"});
  ASSERT_EQ(miner_after.status, 0) << miner_after.err;

  // `follow` runs until the node stops; the node keeps mining to the miner's seed. The
  // node stops once `follow` has printed a block after its initial scan, however long
  // that scan took.
  std::atomic<bool> printed_a_block{false};
  auto following = std::async(std::launch::async, [&] {
    return miner.run({"follow"}, 90s, [&](const std::string& out) {
      const size_t tip = out.find("following tip");
      if (tip != std::string::npos && out.find("+1 output(s)", tip) != std::string::npos) printed_a_block = true;
    });
  });
  ASSERT_TRUE(wait_until([&] { return printed_a_block.load(); }, 60s));
  EXPECT_EQ(node.stop(), 0);
  const auto followed = following.get();
  // A line per block that paid the wallet, each new since the sync before it.
  int new_blocks = 0;
  for (const auto& line : quintaros::testing::lines_of(followed.out)) {
    if (!line.starts_with("height ") || line.find("+1 output(s)") == std::string::npos) continue;
    EXPECT_GE(std::stoull(line.substr(7)), at_follow) << line;
    ++new_blocks;
  }
  EXPECT_GE(new_blocks, 1) << followed.out << followed.err;
}

// The wallet's sent lines, read through the library as the program keeps them.
std::vector<wallet::HistoryEntry> sent_lines(const fs::path& dir) {
  auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  if (!w) {
    ADD_FAILURE() << w.error().report();
    return {};
  }
  std::vector<wallet::HistoryEntry> out;
  for (const auto& h : w->file().history)
    if (h.direction == wallet::Direction::Sent) out.push_back(h);
  return out;
}

TEST_F(RealNode, SendTheNodeNeverAnsweredKeepsItsInputsHeldUntilMined) {
  {
    DaemonProcess node(node_dir(), {"--mine"});
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    ASSERT_TRUE(wait_until([&] { return blocks(node) >= 12; }, 90s)) << node.log();
    EXPECT_EQ(node.stop(), 0);
  }
  // The node that mined the chain serves it without mining any further.
  DaemonProcess idle(node_dir());
  ASSERT_TRUE(idle.wait_for_rpc()) << idle.log();
  auto miner = miner_wallet(work.path(), idle, node_dir());
  const fs::path wallet_dir = miner.datadir;
  const auto synced = miner.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  const std::string before = field_of(synced.out, "balance........ ");
  ASSERT_NE(before, "0.00000000 TAVRO");
  EXPECT_EQ(idle.stop(), 0);

  // Nobody listens: the send fails, and its line stays pending with its inputs
  // held.
  const std::string address = miner_address(miner);
  const RefusingAddress nobody;
  miner.rpc = nobody.address();
  const auto sent = miner.run({"send", "--to", address, "--amount", "1"});
  EXPECT_NE(sent.status, 0);
  EXPECT_NE(sent.err.find("no answer from the node; the payment stays pending"), std::string::npos) << sent.err;
  auto lines = sent_lines(wallet_dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].is_pending_send());
  ASSERT_TRUE(lines[0].raw.has_value());
  const auto balance = quintaros::testing::lines_of(miner.run({"balance"}).out);
  ASSERT_FALSE(balance.empty());
  const std::string held_balance = balance[0];
  EXPECT_NE(held_balance, before);

  // A sync on a node that never saw the payment releases nothing.
  {
    DaemonProcess again(node_dir());
    ASSERT_TRUE(again.wait_for_rpc()) << again.log();
    miner.rpc = "127.0.0.1:" + std::to_string(again.rpc_port());
    const auto resynced = miner.run({"sync"});
    ASSERT_EQ(resynced.status, 0) << resynced.err;
    EXPECT_EQ(field_of(resynced.out, "balance........ "), held_balance);
    ASSERT_EQ(sent_lines(wallet_dir).size(), 1u);
    EXPECT_TRUE(sent_lines(wallet_dir)[0].is_pending_send());
    EXPECT_EQ(again.stop(), 0);
  }

  // Once the same transaction is mined, block scanning settles the line at its
  // height.
  DaemonProcess mining(node_dir(), {"--mine"});
  ASSERT_TRUE(mining.wait_for_rpc()) << mining.log();
  miner.rpc = "127.0.0.1:" + std::to_string(mining.rpc_port());
  auto tx = types::from_json<ledger::tx::Transaction>(*lines[0].raw);
  ASSERT_TRUE(tx.has_value());
  const auto accepted = mining.call("submit_tx", {{"tx", types::to_json_value(*tx)}});
  ASSERT_EQ(accepted["txid"], lines[0].txid) << accepted.dump();
  std::string last_sync;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = miner.run({"sync"});
        last_sync = r.out + r.err;
        if (r.status != 0) return false;
        const auto now = sent_lines(wallet_dir);
        return now.size() == 1 && now[0].height.has_value() && !now[0].failed;
      },
      60s))
      << last_sync << mining.log();
  EXPECT_EQ(mining.stop(), 0);
}

// `follow` keeps running while a second process sends: the sent line the other run saved
// survives follow's next save, is settled when its block comes, and its change is taken
// as change, not as a payment received.
TEST_F(RealNode, FollowBesideASendKeepsTheSentLineAndItsChangeIsNoPayment) {
  DaemonProcess node(node_dir(), {"--mine"});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= 13; }, 90s)) << node.log();
  auto miner = miner_wallet(work.path(), node, node_dir());
  WalletProgram payee{work.path() / "payee", miner.rpc};
  const auto init = payee.run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string payee_address = field_of(init.out, "address........ ");

  const std::string bin = std::string(QUINTAROS_BIN_DIR) + "/quintaros-wallet";
  const pid_t following = quintaros::testing::spawn_silent(
      bin, {"--network", "devnet", "--datadir", miner.datadir.string(), "--rpc", miner.rpc, "follow"},
      {"PATH=/usr/bin:/bin", "LANG=C", "NO_COLOR=1", "HOME=" + work.path().string()});
  ASSERT_GT(following, 0);
  // Read straight from the file, so that looking takes no lock and moves nothing.
  auto database = [&] {
    return wallet::read_wallet_file(quintaros::testing::read_file(miner.datadir / "wallet.seed.outputs.json"));
  };
  // Its initial scan has saved once the database shows coins.
  ASSERT_TRUE(wait_until([&] { auto f = database(); return f && !f->outputs.empty(); }, 60s));

  const auto sent = miner.run({"send", "--to", payee_address, "--amount", "2", "--memo", "beside follow"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const std::string txid = field_of(sent.out, "txid........... ");
  ASSERT_EQ(txid.size(), 64u) << sent.out;
  // Only follow scans from here on, so a height on the line is follow's doing.
  std::optional<wallet::HistoryEntry> line;
  const bool settled = wait_until(
      [&] {
        auto f = database();
        if (!f) return false;
        for (const auto& h : f->history)
          if (h.txid == txid && h.height) line = h;
        return line.has_value();
      },
      90s);
  ::kill(following, SIGKILL);
  ::waitpid(following, nullptr, 0);
  ASSERT_TRUE(settled) << "the sent line was lost or never settled";
  EXPECT_FALSE(line->failed);
  ASSERT_TRUE(line->raw.has_value());
  auto tx = types::from_json<ledger::tx::Transaction>(*line->raw);
  ASSERT_TRUE(tx.has_value());
  std::set<std::string> tx_outputs;
  for (const auto& o : tx->outputs) tx_outputs.insert(o.commit.to_hex());
  auto f = database();
  ASSERT_TRUE(f.has_value());
  bool change_owned = false;
  for (const auto& o : f->outputs) change_owned = change_owned || tx_outputs.contains(o.commit.to_hex());
  EXPECT_TRUE(change_owned) << "follow never found the change";
  for (const auto& h : f->history)
    EXPECT_FALSE(h.direction == wallet::Direction::Received && tx_outputs.contains(h.txid))
        << "the change was recorded as a payment received";
  EXPECT_EQ(node.stop(), 0);
}

// A send that never reached the node (nobody listened) is submitted again by the next
// sync against a live node and mined, with no hand help.
TEST_F(RealNode, ASendThatNeverReachedTheNodeIsSubmittedByTheNextSyncAndMined) {
  DaemonProcess node(node_dir(), {"--mine"});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= 12; }, 90s)) << node.log();
  auto miner = miner_wallet(work.path(), node, node_dir());
  ASSERT_EQ(miner.run({"sync"}).status, 0);
  const std::string live = miner.rpc;
  const RefusingAddress nobody;
  miner.rpc = nobody.address();
  const auto sent = miner.run({"send", "--to", miner_address(miner), "--amount", "1"});
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.err.find(std::string(wallet::kNoAnswer)), std::string::npos) << sent.err;
  ASSERT_EQ(sent_lines(miner.datadir).size(), 1u);
  const std::string txid = sent_lines(miner.datadir)[0].txid;

  miner.rpc = live;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = miner.run({"sync"});
        if (r.status != 0) return false;
        const auto now = sent_lines(miner.datadir);
        return now.size() == 1 && now[0].txid == txid && now[0].height.has_value() && !now[0].failed;
      },
      60s))
      << "the pending send was never mined";
  EXPECT_EQ(node.stop(), 0);
}

// A pending send whose coin another payment (here from a restored copy of the same seed)
// has spent meanwhile: offered again, the node refuses it, and the wallet releases the
// line with the node's words. The node does not mine, so the other payment waits in its
// mempool and only the node can tell.
TEST_F(RealNode, APendingSendWhoseCoinAnotherPaymentSpentIsReleasedWithTheNodesText) {
  {
    DaemonProcess node(node_dir(), {"--mine"});
    ASSERT_TRUE(node.wait_for_rpc()) << node.log();
    ASSERT_TRUE(wait_until([&] { return blocks(node) >= 12; }, 90s)) << node.log();
    EXPECT_EQ(node.stop(), 0);
  }
  DaemonProcess idle(node_dir());
  ASSERT_TRUE(idle.wait_for_rpc()) << idle.log();
  auto miner = miner_wallet(work.path(), idle, node_dir());
  WalletProgram copy{work.path() / "restored", miner.rpc};
  fs::create_directories(copy.datadir);
  fs::copy_file(miner.datadir / "wallet.seed", copy.datadir / "wallet.seed");
  const auto first = miner.run({"sync"});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(copy.run({"sync"}).status, 0);
  const std::string live = miner.rpc;
  const RefusingAddress nobody;
  miner.rpc = nobody.address();
  const auto pending = miner.run({"send", "--to", miner_address(miner), "--amount", "1"});
  ASSERT_EQ(pending.status, 1) << pending.err;
  const auto other = copy.run({"send", "--to", miner_address(miner), "--amount", "1"});
  ASSERT_EQ(other.status, 0) << other.err;
  ASSERT_EQ(sent_lines(miner.datadir).size(), 1u);
  const auto line = sent_lines(miner.datadir)[0];
  ASSERT_EQ(sent_lines(copy.datadir)[0].spent_commits, line.spent_commits) << "the two payments chose other coins";

  miner.rpc = live;
  const auto synced = miner.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.err, "pending send " + line.txid +
                            ": the node refused it again (node error: another pending transaction already spends one "
                            "of these inputs); the line is marked failed and its coins are spendable again\n");
  const auto after = sent_lines(miner.datadir);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].failed);
  EXPECT_TRUE(after[0].quarantined);
  // Nothing holds the coin any more (the chain has not spent it yet).
  EXPECT_EQ(field_of(synced.out, "balance........ "), field_of(first.out, "balance........ "));
  EXPECT_EQ(idle.stop(), 0);
}

}  // namespace
}  // namespace quintaros::wallet_app
