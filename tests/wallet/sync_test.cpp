/*
 * Runs the wallet's sync and follow against a scripted node whose replies come from an in-memory
 * chain, so a test decides what the node serves and when. A run asks for the node's status first,
 * then for pages of blocks from a start height until a page comes back empty, and the tests check
 * the count of new outputs, the scan position and the saved database. Replies are bent on the way
 * out, either by editing the chain's own answer or by changing the chain as a request arrives.
 * Several tests repeat on different thread counts, because neither results nor error messages may
 * depend on them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "consensus/genesis.h"
#include "crypto/stealth.h"
#include "support/scripted_node.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/json_value.h"
#include "wallet/sync.h"
#include "wallet_fixture.h"

namespace quintaros::wallet {
namespace {

using testing::coinbase;
using testing::FakeChain;
using testing::pay;
using testing::Reply;
using testing::ScriptNode;

// Adds to the wallet fixture what is needed to reach a scripted node. The clients of a test share
// one environment, and a client is built from the address of a node that is already running.
class SyncTest : public testing::WalletFixture {
 protected:
  types::MapEnvironment env_;
  NodeClient client(const ScriptNode& node) { return NodeClient(node.address(), env_); }
};

// The chain has 301 blocks, heights 0 to 300, so it needs two full pages of 128 and one of 45. The
// payment sits in the last block, so a run that stopped at a page limit would miss it.
TEST_F(SyncTest, PagesAcrossTheLimitAndScansOnce) {
  FakeChain chain;
  for (int i = 0; i < 300; ++i) chain.add_block({});
  chain.add_block({coinbase(wallet().address(), 600)});
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });
  auto n = sync(wallet(), client(node), 0);
  ASSERT_TRUE(n.has_value()) << n.error().report();
  // The result counts new wallet outputs, not blocks: 301 blocks were read and one of them pays
  // the wallet.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(db().scanned_to, 300u);
  EXPECT_EQ(db().scanned_tip, chain.blocks().back().hash().to_string());
  const auto m = node.methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "get_blocks"), 4);  // 128, 128, 45, empty
  // The status request and the page from 0 come first, so index 2 is the second page. The whole
  // line is compared, which pins the field order and the closing newline as well.
  EXPECT_EQ(node.raw_requests()[2], "{\"id\":1,\"method\":\"get_blocks\",\"params\":{\"from\":128,\"limit\":128}}\n");
}

// Each case makes the node answer differently; the sync must fail with the message and
// leave the database as it was.
TEST_F(SyncTest, RefusalsLeaveTheDatabaseUntouched) {
  FakeChain chain;
  for (int i = 0; i < 3; ++i) chain.add_block({});
  struct Case {
    std::string name;
    std::function<Reply(const nlohmann::json&)> answer;
    uint64_t start;
    std::string error;
  };
  // Builds an answer function that changes the status reply and leaves the other methods to the
  // chain. The edit is captured by value because the returned function outlives this call, and
  // each request edits a fresh status, so changes do not pile up.
  auto with_status = [&](std::function<void(nlohmann::json&)> edit) {
    return [&chain, edit](const nlohmann::json& req) {
      if (req["method"] != "status") return chain.answer(req);
      nlohmann::json s = chain.status();
      edit(s);
      return Reply::result(s);
    };
  };
  // The same for block pages: the edit is applied to each page served, whatever its start height.
  auto with_page = [&](std::function<nlohmann::json(nlohmann::json)> edit) {
    return [&chain, edit](const nlohmann::json& req) {
      if (req["method"] != "get_blocks") return chain.answer(req);
      const uint64_t from = req["params"]["from"];
      return Reply::result(edit(chain.page(from, 128)));
    };
  };
  // 129 blocks is one more than a page may hold, which gives the oversized page a real extra
  // block.
  FakeChain long_chain;
  for (int i = 0; i < 129; ++i) long_chain.add_block({});
  // Each of these blocks holds two outputs for the wallet, so if a failed run kept anything from
  // its earlier pages, the saved database would differ.
  FakeChain paying;
  for (int i = 0; i < 8; ++i) paying.add_block({pay(wallet().address(), 10 + i), coinbase(wallet().address(), 5)});
  // Both hashes are computed from the network configurations, so the expected messages follow them
  // if a genesis changes.
  const std::string devnet_genesis = consensus::genesis_hash(consensus::genesis_config(types::NetworkId::Devnet)).to_string();
  const std::string mainnet_genesis =
      consensus::genesis_hash(consensus::genesis_config(types::NetworkId::Mainnet)).to_string();
  const std::vector<Case> cases = {
      {"mainnet node",
       with_status([&](nlohmann::json& s) {
         s["network"] = "mainnet";
         s["genesis"] = mainnet_genesis;
       }),
       0, "the node is on mainnet, this wallet is on devnet. Point the wallet at a devnet node (--rpc) or open it "
          "with --network mainnet"},
      {"other genesis", with_status([](nlohmann::json& s) { s["genesis"] = std::string(64, 'a'); }), 0,
       "the node follows another devnet chain: its genesis is aaaaaaaaaaaa\u2026, this wallet's is " +
           devnet_genesis.substr(0, 12) + "\u2026. Point the wallet at a node of its own chain"},
      {"no network", with_status([](nlohmann::json& s) { s.erase("network"); }), 0,
       "node status does not name its network and genesis; cannot tell which chain it follows"},
      {"loading", with_status([](nlohmann::json& s) { s["loading"] = true; }), 0,
       "the node is still loading its chain from disk; try again when it has finished"},
      {"pruned above start",
       with_status([](nlohmann::json& s) {
         // The case starts at height 1, below the first body the node still has at 2, so block 1
         // could not be read.
         s["pruned"] = true;
         s["prune_height"] = 2;
       }),
       1,
       "node is pruned; bodies start at height 2. Cannot scan from 1. Point the wallet at an archive node (a seed) "
       "or the light API"},
      {"page of 129",
       [&](const nlohmann::json& req) {
         if (req["method"] != "get_blocks") return long_chain.answer(req);
         // Heights 0 to 127 fill the page to the limit, and the next line adds height 128 as the
         // 129th block.
         nlohmann::json page = long_chain.page(0, 128);
         page.push_back(types::to_json_value(long_chain.blocks()[128]));
         return Reply::result(page);
       },
       0, "node returned more than 128 blocks in one RPC page"},
      {"gap", with_page([](nlohmann::json p) {
         p.erase(p.begin());
         return p;
       }),
       0, "non-contiguous RPC block page: expected height 0, got 1"},
      {"not an array", with_page([](nlohmann::json) { return nlohmann::json{{"a", 1}}; }), 0,
       "invalid type: map, expected a sequence"},
      {"node error", [](const nlohmann::json&) { return Reply::error("busy"); }, 0, "node error: busy"},
      // Pages of paying blocks already in the receive test when a later page fails.
      {"gap on the third page",
       [&](const nlohmann::json& req) {
         if (req["method"] != "get_blocks") return paying.answer(req);
         const uint64_t from = req["params"]["from"];
         nlohmann::json page = paying.page(from, 2);
         // Pages hold two blocks here: 0 and 1, then 2 and 3, then 4 and 5 with 4 removed. Four
         // paying blocks have been read by the time the gap shows.
         if (from == 4) page.erase(page.begin());
         return Reply::result(page);
       },
       0, "non-contiguous RPC block page: expected height 4, got 5"},
      // The node goes quiet after a broken page: the broken page, not the silence, is the
      // answer, however far ahead paging went.
      {"gap, then no answers",
       [&](const nlohmann::json& req) {
         if (req["method"] != "get_blocks") return paying.answer(req);
         const uint64_t from = req["params"]["from"];
         if (from > 2) return Reply{{}, false};
         nlohmann::json page = paying.page(from, 2);
         // The page from 2 should hold heights 2 and 3, but its second block claims 9. Requests
         // from above 2 get no reply, so a run that reads ahead meets both failures and must
         // report the earlier one.
         if (from == 2) page[1]["header"]["height"] = 9;
         return Reply::result(page);
       },
       0, "non-contiguous RPC block page: expected height 3, got 9"},
  };
  // One copy serves all the cases on both thread counts, since none of them may write to the
  // database.
  const WalletFile before = db();
  for (const size_t threads : {1, 8}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " on " + std::to_string(threads) + " threads");
      ScriptNode node([&](const nlohmann::json& req, const std::string&) { return c.answer(req); });
      auto n = sync(wallet(), client(node), c.start, {threads});
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.error);
      EXPECT_EQ(saved(), before);
    }
  }
  // Pruned exactly at the start height, or with an unreadable prune height, passes.
  for (const nlohmann::json& ph : {nlohmann::json(1), nlohmann::json("x"), nlohmann::json(-3)}) {
    ScriptNode node([&](const nlohmann::json& req, const std::string&) {
      if (req["method"] != "status") return chain.answer(req);
      nlohmann::json s = chain.status();
      s["pruned"] = true;
      // With height 1 the start at 1 is not below the first kept body. The text and the negative
      // number cannot be read as a height, and the run goes on as if no limit had been given.
      s["prune_height"] = ph;
      return Reply::result(s);
    });
    EXPECT_TRUE(sync(wallet(), client(node), 1).has_value()) << ph.dump();
  }
}

// The node reorganises between two pages: the second page no longer links to the first.
TEST_F(SyncTest, ReorganisationDuringPagingRestartsThenGivesUp) {
  // Both chains are longer than 128 blocks, so a second page is needed. They differ from block 5
  // at the latest, where only b pays the wallet, so block 128 of b does not link to block 127 of
  // a.
  FakeChain a, b;
  for (int i = 0; i < 200; ++i) a.add_block({});
  for (int i = 0; i < 130; ++i) b.add_block(i == 5 ? std::vector<crypto::Output>{coinbase(wallet().address(), 9)}
                                                   : std::vector<crypto::Output>{});
  // Branch a for the first page of every attempt up to `switches`, branch b after.
  auto node_for = [&](int switches) {
    // The counter lives inside the node's answer function, so each node starts again from zero.
    // The number of switches is copied because the parameter is gone by the time requests arrive.
    return std::make_unique<ScriptNode>([&, switches, first_pages = 0](const nlohmann::json& req,
                                                                      const std::string&) mutable {
      // The counter moves only on a page request from height 0, that is, once per attempt. The
      // order of the conditions matters: status requests and later pages must not use up a switch.
      if (req["method"] == "get_blocks" && req["params"]["from"] == 0 && first_pages++ < switches)
        return a.answer(req);
      return b.answer(req);
    });
  };
  const WalletFile before = db();
  for (const size_t threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // The previous thread count recorded the payment in block 5. Without this reset the next clean
    // run would find no new output and the count of 1 would fail.
    db() = before;
    {
      auto node = node_for(3);  // three restarts then a clean run
      auto n = sync(wallet(), client(*node), 0, {threads});
      ASSERT_TRUE(n.has_value()) << n.error().report();
      EXPECT_EQ(*n, 1u);
      EXPECT_EQ(db().scanned_to, 129u);
      EXPECT_EQ(db().scanned_tip, b.blocks().back().hash().to_string());
    }
    {
      // One switch more than the run above: the fourth break in a row ends the sync, although a
      // fifth attempt would have read b cleanly.
      auto node = node_for(4);
      auto n = sync(wallet(), client(*node), 0, {threads});
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(),
                "the chain kept changing while the wallet read it (4 reorganisations in a row); nothing was "
                "recorded. Try again when the node has settled");
    }
  }
}

// The receive test runs on the pages while later ones are fetched, on as many threads as
// asked; neither the thread count nor where the node cuts its pages may show in what the
// wallet records. Every run starts from the same saved wallet (an owned output, a
// pending send) and must leave the same database bytes.
TEST_F(SyncTest, ThreadsAndPageCutsGiveIdenticalDatabases) {
  const crypto::Address stranger = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
  FakeChain chain;
  chain.add_block({pay(stranger, 1), coinbase(wallet().address(), 600'000'000), pay(stranger, 2)});
  ScriptNode first(([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); }));
  ASSERT_TRUE(sync(wallet(), client(first), 0).has_value());
  auto tx = wallet().create_payment(stranger, 100, 1000, {});
  ASSERT_TRUE(tx.has_value()) << tx.error().report();
  // Puts the pending send into the wallet directory that each run below copies, so they all have
  // the same held coin and the same sent line to settle.
  ASSERT_TRUE(wallet().mark_pending_spend(*tx, 7, 0, "").has_value());

  // Foreign outputs everywhere, the wallet paid now and then (memos, coinbase), the
  // pending send mined with a customer's payment beside its change, and a spend of
  // the output that payment made.
  size_t paid = 0;
  // Height 0 is the block already synced above, so the loop adds heights 1 to 89. The wallet is
  // paid at the nine multiples of 9, the five multiples of 17 and once at 40, which makes paid 15.
  for (int h = 1; h < 90; ++h) {
    std::vector<crypto::Output> outs;
    std::vector<Commitment> ins;
    for (int k = 0; k < h % 5; ++k) outs.push_back(pay(stranger, 100 + h));
    if (h % 9 == 0) {
      const auto at = h % 3 == 0 ? outs.begin() : outs.end();
      outs.insert(at, pay(wallet().address(), 1000 + h, "m" + std::to_string(h)));
      ++paid;
    }
    if (h % 17 == 0) {
      outs.push_back(coinbase(wallet().address(), 50));
      ++paid;
    }
    if (h == 40) {
      // Mines the pending send: its own outputs go into the block together with the input it
      // spends, which is what lets the scan give the sent line a height.
      outs.insert(outs.end(), tx->outputs.begin(), tx->outputs.end());
      ins.push_back(tx->inputs[0].commit);
      outs.push_back(pay(wallet().address(), 555, "invoice"));
      ++paid;
    }
    // Block 45 has no foreign outputs, as 45 % 5 is 0, and 45 % 9 is 0, so its last output is the
    // wallet's payment with memo m45. Spending it here tests a spend of a coin found earlier in
    // the same run.
    if (h == 60) ins.push_back(chain.blocks()[45].body.outputs.back().commit);
    chain.add_block(std::move(outs), std::move(ins));
  }
  // Counts the send's outputs that the wallet's own keys recognise. They were added to block 40
  // without raising paid, so the expected total needs them separately.
  const auto change = std::count_if(tx->outputs.begin(), tx->outputs.end(), [&](const crypto::Output& o) {
    return crypto::stealth::scan_output(wallet().keys().scan_secret(), wallet().address().spend_public, o).has_value();
  });

  struct Cut {
    std::string name;
    std::function<uint64_t(uint64_t from)> blocks;  // how many the node serves from `from`
  };
  // The uneven cut serves 1 to 13 blocks depending on the start: 1 from height 0, then 3 from
  // height 1, then 9 from height 4. Page borders so fall in different places than with the regular
  // cuts.
  const std::vector<Cut> cuts = {
      {"whole pages", [](uint64_t) { return 128; }},
      {"one block a page", [](uint64_t) { return 1; }},
      {"seven a page", [](uint64_t) { return 7; }},
      {"uneven", [](uint64_t from) { return 1 + (from * 7919) % 13; }},
  };
  const quintaros::testing::TempDir scratch;
  // Filled by the first run, whole pages on one thread, and then the reference for all the others.
  std::optional<std::string> expected;
  for (const size_t threads : {1, 2, 8}) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(cut.name + " on " + std::to_string(threads) + " threads");
      // The name joins the cut and the thread count, so no two runs share a directory. The check
      // after the loops reopens one of them as "whole pages1".
      const auto dir = scratch.path() / (cut.name + std::to_string(threads));
      std::filesystem::copy(this->dir(), dir);
      auto w = Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
      ASSERT_TRUE(w.has_value()) << w.error().report();
      ScriptNode node([&](const nlohmann::json& req, const std::string&) {
        if (req["method"] != "get_blocks") return chain.answer(req);
        const uint64_t from = req["params"]["from"];
        return Reply::result(chain.page(from, cut.blocks(from)));
      });
      auto n = sync(*w, client(node), 0, {threads});
      ASSERT_TRUE(n.has_value()) << n.error().report();
      // The coinbase at height 0 is scanned again but not counted, because the copied wallet
      // already owns it.
      EXPECT_EQ(*n, paid + static_cast<size_t>(change));
      // A follow window over the same chain changes nothing.
      ASSERT_TRUE(sync(*w, client(node), follow_start(w->file()), {threads}).has_value());
      // The file is compared as text, so the order of outputs and history lines must match too,
      // not just their contents. It is read after the follow window, which covers that second sync
      // as well.
      const std::string text = quintaros::testing::read_file(w->database_path());
      if (!expected) expected = text;
      EXPECT_EQ(text, *expected);
    }
  }
  // The run itself was recorded: the send mined at 40, the spent payment marked.
  auto w = Wallet::open_at(scratch.path() / "whole pages1", types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(w.has_value());
  const auto sent = std::find_if(w->file().history.begin(), w->file().history.end(),
                                 [](const HistoryEntry& h) { return h.direction == Direction::Sent; });
  ASSERT_NE(sent, w->file().history.end());
  EXPECT_EQ(sent->height, 40u);
  EXPECT_EQ(std::count_if(w->file().outputs.begin(), w->file().outputs.end(), [](const OwnedOutput& o) { return o.spent; }),
            2);  // the coinbase the send spent, the payment spent at 60
}

TEST_F(SyncTest, AnchorChecks) {
  FakeChain chain;
  for (int i = 0; i < 5; ++i) chain.add_block({});
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });
  ASSERT_TRUE(sync(wallet(), client(node), 0).has_value());
  // Copied now because the chain is about to change; the error must quote the block the wallet saw
  // before.
  const std::string seen = db().scanned_tip;
  // Block 4 replaced: the run from 4 starts with a different block at scanned_to.
  chain.truncate(4);
  // Truncating left heights 0 to 3, so this becomes the new block 4, and its payment gives it
  // another hash than the one the wallet recorded.
  chain.add_block({pay(wallet().address(), 1)});
  // The start equals the scan position, so the first block read is the one whose hash the wallet
  // remembers. That is what makes the comparison possible.
  auto n = sync(wallet(), client(node), 4);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "the chain changed below the scan position: block 4 is now " +
                                     chain.blocks()[4].hash().to_string().substr(0, 12) + "\u2026, this wallet last saw " +
                                     seen.substr(0, 12) +
                                     "\u2026. Preserve a backup and reconcile the wallet before sending.");
  // Starting below scanned_to skips the comparison, and a full run reconciles.
  EXPECT_TRUE(sync(wallet(), client(node), 0).has_value());
  // No anchor but an output at 900 and a node that ends at 899.
  db().scanned_tip.clear();
  // The chain served here ends at height 4, far below this output, and the remembered tip was just
  // cleared. Nothing is left to check the old observation against, so even a run from 0 is
  // refused.
  db().outputs.push_back(testing::fake_owned(1, 5, 900));
  auto refused = sync(wallet(), client(node), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Wallet scan history has no canonical block anchor. An incremental page cannot validate old observations; "
            "preserve a backup and rebuild the scan.");
}

// The first sync covers heights 0 to 2, then the node sends five stream lines. Only the two
// non-heartbeat snapshots lead to a sync; the heartbeat, the empty array and the empty object are
// passed over. When the stream ends, follow returns success.
TEST_F(SyncTest, FollowSyncsOnEveryReportedTipAndEndsWithTheStream) {
  FakeChain chain;
  for (int i = 0; i < 3; ++i) chain.add_block({});
  int statuses = 0;
  // Builds one line of the stream. Without a tip the field is left out altogether, which is the
  // case that prints height 0 below.
  auto snapshot = [](bool heartbeat, std::optional<uint64_t> tip) {
    nlohmann::json r = {{"heartbeat", heartbeat}, {"blocks", 0}};
    if (tip) r["tip_height"] = *tip;
    return nlohmann::json{{"result", r}, {"error", nullptr}, {"id", 1}}.dump() + "\n";
  };
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "scan_subscribe")
      return Reply{{snapshot(false, 3), snapshot(true, 3), "[]\n", "{}\n", snapshot(false, std::nullopt)}};
    // Status requests number the syncs, so a block added on the second or third one is in place
    // before that sync reads its pages. The second sync finds 40 and the third finds 2, giving the
    // balance of 42.
    if (req["method"] == "status" && ++statuses == 2) chain.add_block({pay(wallet().address(), 40)});
    if (req["method"] == "status" && statuses == 3) chain.add_block({pay(wallet().address(), 2)});
    return chain.answer(req);
  });
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  auto r = follow(wallet(), client(node), out);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The height in a follow line comes from the snapshot, not from the scan: the last snapshot
  // names no tip, so its line says 0 although the chain has reached height 4.
  EXPECT_EQ(printed,
            "initial scan... 0 new output(s), height 2\nbalance........ 0.00000000 TAVRO\n"
            "following tip \u2014 Ctrl+C to stop\n"
            "height 3  +1 output(s)  balance 0.00000040 TAVRO\n"
            "height 0  +1 output(s)  balance 0.00000042 TAVRO\n");
  const auto raw = node.raw_requests();
  // The subscription starts from 2, the height at which the initial scan ended.
  EXPECT_NE(std::find(raw.begin(), raw.end(),
                      "{\"id\":1,\"method\":\"scan_subscribe\",\"params\":{\"from\":2,\"limit\":256}}\n"),
            raw.end());
  EXPECT_EQ(statuses, 3);  // the heartbeat started no sync
}

// The clock moves as the node answers each page; a line comes once a period has passed
// since the sync began, then at most one a period, on the progress stream only.
TEST_F(SyncTest, ALongSyncTellsItsProgress) {
  FakeChain chain;
  for (int i = 0; i < 301; ++i) chain.add_block({});
  struct Case {
    std::string name;
    std::chrono::seconds per_page;
    bool names_tip;
    std::string lines;
  };
  // The rate is blocks read over time since the start, and the time left uses the unrounded rate.
  // In the slow case 128 blocks in 5 s is 25.6, shown as 26, and the other 173 need 6.8 s, shown
  // as 7. At 3 s a page the first page is too early for a line, and the second gives 256 in 6 s,
  // shown as 43.
  const std::vector<Case> cases = {
      {"quick", std::chrono::seconds(1), true, ""},
      {"slow", std::chrono::seconds(5), true,
       "syncing: 128 of 301 blocks (26 blocks/s, about 7 s left)\n"
       "syncing: 256 of 301 blocks (26 blocks/s, about 2 s left)\n"
       "syncing: 301 of 301 blocks (20 blocks/s, about 0 s left)\n"},
      {"every other page", std::chrono::seconds(3), true,
       "syncing: 256 of 301 blocks (43 blocks/s, about 1 s left)\n"},
      {"no tip in the status", std::chrono::seconds(5), false,
       "syncing: 128 blocks\nsyncing: 256 blocks\nsyncing: 301 blocks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own clock, so time spent in one does not count towards the next.
    types::ManualClock clock;
    ScriptNode node([&](const nlohmann::json& req, const std::string&) {
      if (req["method"] == "get_blocks") clock.advance(c.per_page);
      // Without a tip height the total is unknown, so the lines carry only the number of blocks
      // read, with no rate or time left.
      if (req["method"] == "status" && !c.names_tip) {
        nlohmann::json s = chain.status();
        s.erase("tip_height");
        return Reply::result(s);
      }
      return chain.answer(req);
    });
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    auto n = sync(wallet(), client(node), 0, {.progress = out, .clock = &clock});
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    ASSERT_TRUE(n.has_value()) << n.error().report();
    EXPECT_EQ(printed, c.lines);
    EXPECT_EQ(db().scanned_to, 300u);
  }
}

// Following starts 64 blocks below the scan position, but not below the birth height: 1000 gives
// 936, while 40 gives the birth height 10.
TEST(FollowStart, WindowBelowTheScanPosition) {
  WalletFile f;
  f.birth_height = 10;
  f.scanned_to = 40;
  EXPECT_EQ(follow_start(f), 10u);
  f.scanned_to = 1000;
  EXPECT_EQ(follow_start(f), 936u);
  f.birth_height = 0;
  // A position below 64 with birth height 0 must give 0; a plain unsigned 3 - 64 would wrap round
  // to a huge height.
  f.scanned_to = 3;
  EXPECT_EQ(follow_start(f), 0u);
}

}  // namespace
}  // namespace quintaros::wallet
