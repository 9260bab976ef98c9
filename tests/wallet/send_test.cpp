#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/scripted_node.h"
#include "storage/fault_env.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "wallet/send.h"
#include "wallet/sync.h"
#include "wallet_fixture.h"

namespace quintaros::wallet {
namespace {

using testing::coinbase;
using testing::FakeChain;
using testing::Reply;
using testing::ScriptNode;

class SendTest : public testing::WalletFixture {
 protected:
  SendTest() {
    chain_.add_block({coinbase(wallet().address(), 600'000'000)});
    ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain_.answer(req); });
    EXPECT_TRUE(sync(wallet(), NodeClient(node.address(), env_), 0).has_value());
  }
  Result<void> send(ScriptNode& node, SendOrder order, std::string* printed = nullptr) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    auto r = send_payment(wallet(), NodeClient(node.address(), env_), order, clock_, out);
    std::fclose(out);
    if (printed) *printed = std::string(text, size);
    std::free(text);
    return r;
  }
  SendOrder order(uint64_t amount = 100'000'000) {
    return SendOrder{stranger_.encode(), amount, 100'000, ""};
  }
  const HistoryEntry& line() { return db().history.front(); }

  types::MapEnvironment env_;
  types::ManualClock clock_{1'800'000'000};
  FakeChain chain_;
  crypto::Address stranger_ = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
};

TEST_F(SendTest, AcceptedSendIsRecordedBeforeSubmissionAndPrinted) {
  WalletFile at_submission;
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "submit_tx") at_submission = saved();
    return chain_.answer(req);
  });
  std::string printed;
  SendOrder paying = order(150'000'000 - 200'000);
  paying.memo = "order-17";
  auto r = send(node, paying, &printed);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  ASSERT_FALSE(at_submission.history.empty());
  const HistoryEntry& recorded = at_submission.history.front();
  EXPECT_TRUE(recorded.is_pending_send());
  EXPECT_EQ(recorded.timestamp, 1'800'000'000u);
  EXPECT_EQ(recorded.fee, 100'000u);
  // The sent line states what was paid, so a receipt for it does too.
  EXPECT_EQ(recorded.amount, 150'000'000u - 200'000);
  EXPECT_EQ(recorded.memo, "order-17");
  ASSERT_TRUE(recorded.raw.has_value());
  EXPECT_TRUE(at_submission.outputs[0].spent);
  EXPECT_EQ(printed, "sent........... 1.49800000 TAVRO\nfee (burned)... 0.00100000 TAVRO\ntxid........... " +
                         recorded.txid + "\nnode........... {\"accepted\":true,\"txid\":\"" + recorded.txid +
                         "\"}\n\nThe transaction is in the mempool until a block is mined.\n");
  EXPECT_EQ(wallet().balance(), 0u);
}

TEST_F(SendTest, RefusalReleasesAndSilenceKeepsPending) {
  struct Case {
    std::string name;
    std::function<Reply(const nlohmann::json&)> answer;
    std::string error;
    std::string cause;  // empty: none
    bool pending_after;
  };
  const std::vector<Case> cases = {
      {"refused", [](const nlohmann::json&) { return Reply::error("chain is still loading from disk"); },
       "the node refused the payment; nothing was sent", "node error: chain is still loading from disk", false},
      {"closed", [](const nlohmann::json&) { Reply r; r.answer = false; return r; },
       std::string(kNoAnswer),
       "node closed the connection without answering", true},
      {"other txid", [](const nlohmann::json&) { return Reply::result(nlohmann::json{{"accepted", true}, {"txid", "00"}}); },
       "the node answered for a different transaction; the payment stays pending", "", true},
      {"no txid", [](const nlohmann::json&) { return Reply::result(nlohmann::json{{"accepted", true}}); },
       "the node answered for a different transaction; the payment stays pending", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the synced wallet with one spendable output.
    db().history.erase(std::remove_if(db().history.begin(), db().history.end(),
                                      [](const HistoryEntry& h) { return h.direction == Direction::Sent; }),
                       db().history.end());
    db().outputs[0].spent = false;
    ScriptNode node([&](const nlohmann::json& req, const std::string&) {
      return req["method"] == "submit_tx" ? c.answer(req) : chain_.answer(req);
    });
    auto r = send(node, order());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    if (!c.cause.empty()) {
      ASSERT_EQ(r.error().causes().size(), 1u);
      EXPECT_EQ(r.error().causes()[0], c.cause);
    } else {
      EXPECT_TRUE(r.error().causes().empty());
    }
    const WalletFile after = saved();
    EXPECT_EQ(after.history.front().is_pending_send(), c.pending_after);
    EXPECT_EQ(after.history.front().quarantined, !c.pending_after);
    EXPECT_EQ(wallet().balance(), c.pending_after ? 0u : 600'000'000u);
    EXPECT_EQ(after.outputs[0].spent, c.pending_after);
  }
}

TEST_F(SendTest, NodeStoppedKeepsTheInputsHeld) {
  std::string address;
  {
    ScriptNode gone([](const nlohmann::json&, const std::string&) { return Reply{}; });
    address = gone.address();
  }
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  auto r = send_payment(wallet(), NodeClient(address, env_), order(), clock_, out);
  std::fclose(out);
  std::free(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "no answer from the node; the payment stays pending, its coins held, and the next `sync` or `follow` "
            "submits it again");
  EXPECT_TRUE(r.error().causes()[0].starts_with("cannot reach quintarosd at " + address));
  EXPECT_EQ(wallet().balance(), 0u);
  EXPECT_TRUE(saved().history.front().is_pending_send());
}

TEST_F(SendTest, RefusedBeforeAnythingIsRecorded) {
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain_.answer(req); });
  const WalletFile before = saved();
  struct Case {
    SendOrder order;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"qr1zz", 1, 1, ""}, "recipient address rejected: malformed address"},
      {{stranger_.encode(), 1, 1, std::string(65, 'm')},
       "the memo is 65 bytes; a payment carries at most 64 bytes of memo. Shorten it (an invoice reference fits)"},
      {{stranger_.encode(), 600'000'000, 1, ""}, "insufficient funds: have 6.00000000 TAVRO, need 6.00000001 TAVRO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = send(node, c.order);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(saved(), before);
  }
  SendOrder sixty_four{stranger_.encode(), 1, 1, std::string(64, 'm')};
  EXPECT_TRUE(send(node, sixty_four).has_value());
}

TEST_F(SendTest, ReleaseKeepsOutputsThatAnotherPendingSendHolds) {
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain_.answer(req); });
  auto tx = wallet().create_payment(stranger_, 1, 1, {});
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(wallet().mark_pending_spend(*tx, 1, 0, "").has_value());
  ASSERT_TRUE(wallet().mark_pending_spend(*tx, 2, 0, "").has_value());  // same txid: no second line
  EXPECT_EQ(std::count_if(db().history.begin(), db().history.end(),
                          [](const HistoryEntry& h) { return h.direction == Direction::Sent; }),
            1);
  HistoryEntry other = db().history.front();
  other.txid = "other";
  db().history.push_back(other);
  std::set<Commitment> inputs = {tx->inputs[0].commit};
  ASSERT_TRUE(wallet().release_sends(tx->txid().to_string(), inputs).has_value());
  EXPECT_TRUE(db().outputs[0].spent);  // still held by "other"
  EXPECT_EQ(wallet().balance(), 0u);
  // A release that matches nothing saves nothing.
  EXPECT_TRUE(wallet().release_sends("nothing", inputs).has_value());
}

// Rescanning rebuilds outputs and received lines, but keeps the sent lines (their
// heights cleared until the scan finds them again) and so the holds of sends in flight.
TEST_F(SendTest, ResetScanKeepsSentLinesAndHolds) {
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    return req["method"] == "submit_tx" ? Reply{{}, false} : chain_.answer(req);
  });
  ASSERT_FALSE(send(node, order()).has_value());  // pending, no answer
  const std::string txid = line().txid;
  db().invoices.push_back({"r", 5, "", 1, std::nullopt, std::nullopt});
  db().reserved.push_back("aa");
  ASSERT_TRUE(wallet().reset_scan().has_value());
  const WalletFile after = saved();
  EXPECT_TRUE(after.outputs.empty());
  EXPECT_TRUE(after.reserved.empty());
  EXPECT_EQ(after.invoices.size(), 1u);
  EXPECT_EQ(after.scanned_to, 0u);
  EXPECT_TRUE(after.scanned_tip.empty());
  ASSERT_EQ(after.history.size(), 1u);
  EXPECT_EQ(after.history[0].txid, txid);
  auto n = sync(wallet(), NodeClient(node.address(), env_), 0);
  ASSERT_TRUE(n.has_value()) << n.error().report();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(wallet().balance(), 0u);  // the send in flight still holds its input
  ASSERT_EQ(db().history.size(), 2u);
  EXPECT_TRUE(db().history[0].is_pending_send());
}

// A send the node never kept (no answer, a lost mempool, a kill between the save and the
// submission) is offered again by every sync whose run does not show its inputs spent:
// accepted, it stays pending until a block holds it; refused because an input is gone,
// it fails and its coins come back, with the node's words on the notices.
TEST_F(SendTest, SyncOffersPendingSendsAgainAndReleasesThoseTheNodeSaysAreSpent) {
  const std::string gone_input = "ledger: input 0303 does not exist in the UTXO set";
  struct Case {
    std::string name;
    std::function<Reply(FakeChain&)> resubmitted;  // the node's answer to the offer
    bool pending_after;
    std::string notice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"accepted", [](FakeChain&) { return Reply{}; }, true, ""},
      {"input gone", [&](FakeChain&) { return Reply::error(gone_input); }, false, gone_input},
      {"input in another pending payment",
       [](FakeChain&) { return Reply::error("another pending transaction already spends one of these inputs"); },
       false, "another pending transaction already spends one of these inputs"},
      {"another refusal", [](FakeChain&) { return Reply::error("this node's mempool is full; try again shortly"); },
       true, ""},
      // A block arrived after the run: the send may be in it, so the next sync decides.
      {"input gone, tip moved",
       [&](FakeChain& chain) {
         chain.add_block({});
         return Reply::error(gone_input);
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the synced wallet with one spendable output and a send
    // that got no answer.
    db().history.erase(std::remove_if(db().history.begin(), db().history.end(),
                                      [](const HistoryEntry& h) { return h.direction == Direction::Sent; }),
                       db().history.end());
    db().outputs[0].spent = false;
    ASSERT_TRUE(wallet().save().has_value());
    FakeChain chain = chain_;
    ScriptNode silent([&](const nlohmann::json& req, const std::string&) {
      return req["method"] == "submit_tx" ? Reply{{}, false} : chain.answer(req);
    });
    ASSERT_FALSE(send(silent, order()).has_value());
    const std::string txid = line().txid;

    std::vector<std::string> offered;
    ScriptNode node([&](const nlohmann::json& req, const std::string&) {
      if (req["method"] != "submit_tx") return chain.answer(req);
      auto tx = types::from_json_value<ledger::tx::Transaction>(req["params"]["tx"]);
      offered.push_back(tx ? tx->txid().to_string() : "unreadable");
      Reply r = c.resubmitted(chain);
      return r.lines.empty() && r.answer ? chain.answer(req) : r;
    });
    char* text = nullptr;
    size_t size = 0;
    std::FILE* notices = ::open_memstream(&text, &size);
    auto n = sync(wallet(), NodeClient(node.address(), env_), 0, SyncOptions{1, notices});
    std::fclose(notices);
    const std::string printed(text, size);
    std::free(text);
    ASSERT_TRUE(n.has_value()) << n.error().report();
    EXPECT_EQ(offered, std::vector<std::string>{txid});
    const WalletFile after = saved();
    ASSERT_EQ(after.history.front().txid, txid);
    EXPECT_EQ(after.history.front().is_pending_send(), c.pending_after);
    EXPECT_EQ(after.history.front().failed, !c.pending_after);
    EXPECT_EQ(wallet().balance(), c.pending_after ? 0u : 600'000'000u);
    if (c.notice.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed, "pending send " + txid + ": the node refused it again (node error: " + c.notice +
                             "); the line is marked failed and its coins are spendable again\n");
    }
  }
}

// What the chain settles is not offered again: a send found in a block is mined, one
// whose input another block spends has failed, and neither reaches the node twice.
TEST_F(SendTest, SendsTheChainSettledAreNotOfferedAgain) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "mined" : "spent by another payment");
    db().history.erase(std::remove_if(db().history.begin(), db().history.end(),
                                      [](const HistoryEntry& h) { return h.direction == Direction::Sent; }),
                       db().history.end());
    db().outputs[0].spent = false;
    ASSERT_TRUE(wallet().save().has_value());
    FakeChain chain = chain_;
    int offers = 0;
    ScriptNode node([&](const nlohmann::json& req, const std::string&) {
      if (req["method"] == "submit_tx" && ++offers == 1) return Reply{{}, false};  // the send itself: no answer
      return chain.answer(req);
    });
    ASSERT_FALSE(send(node, order()).has_value());
    auto tx = types::from_json<ledger::tx::Transaction>(*line().raw);
    ASSERT_TRUE(tx.has_value());
    std::vector<crypto::Output> outputs = tx->outputs;
    if (!ours) outputs = {testing::pay(stranger_, 5)};
    chain.add_block(outputs, {tx->inputs[0].commit});
    ASSERT_TRUE(sync(wallet(), NodeClient(node.address(), env_), 0).has_value());
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(line().height.has_value(), ours);
    EXPECT_EQ(line().failed, !ours);
  }
}

// A rescan keeps the sent lines, and the sync after it applies the same rule: a send
// whose coin the chain no longer holds (its block lost a reorganisation) is refused by
// the node, and its hold goes with it.
TEST_F(SendTest, RescanFreesAHoldTheChainNoLongerSupports) {
  ScriptNode silent([&](const nlohmann::json& req, const std::string&) {
    return req["method"] == "submit_tx" ? Reply{{}, false} : chain_.answer(req);
  });
  ASSERT_FALSE(send(silent, order()).has_value());
  const std::string txid = line().txid;
  const std::string coin = db().outputs[0].commit.to_hex();
  // Another branch wins: its block pays someone else.
  FakeChain other;
  other.add_block({coinbase(stranger_, 600'000'000)});
  ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "submit_tx") return Reply::error("ledger: input " + coin + " does not exist in the UTXO set");
    return other.answer(req);
  });
  ASSERT_TRUE(wallet().reset_scan().has_value());
  ASSERT_TRUE(sync(wallet(), NodeClient(node.address(), env_), 0).has_value());
  const WalletFile after = saved();
  ASSERT_EQ(after.history.size(), 1u);
  EXPECT_EQ(after.history[0].txid, txid);
  EXPECT_TRUE(after.history[0].failed);
  EXPECT_TRUE(pending_input_commits(after.history).empty());
  EXPECT_TRUE(after.outputs.empty());
}

// A power cut after any step of a send: what was not synchronised is dropped and the
// wallet opened again. The database always opens, the coin is never lost, and once the
// node has been offered the transaction its coin is held by the pending line.
TEST_F(SendTest, APowerCutAtAnyStepOfASendKeepsTheInputsHeld) {
  const Commitment coin = db().outputs[0].commit;
  auto run = [&](int crash_at, int* calls) {
    quintaros::testing::TempDir copy;
    for (const char* name : {"wallet.seed", "wallet.seed.outputs.json"}) {
      std::filesystem::copy_file(dir() / name, copy.path() / name);
    }
    quintaros::testing::FaultEnv env;
    bool offered = false;
    {
      auto w = Wallet::open_at(copy.path(), types::NetworkId::Devnet, "wallet.seed", env);
      ASSERT_TRUE(w.has_value()) << w.error().report();
      env.crash_at = crash_at;
      ScriptNode node([&](const nlohmann::json& req, const std::string&) {
        if (req["method"] == "submit_tx") offered = true;
        return chain_.answer(req);
      });
      std::FILE* out = std::fopen("/dev/null", "w");
      auto r = send_payment(*w, NodeClient(node.address(), env_), order(), clock_, out);
      std::fclose(out);
      if (crash_at == 0) {
        ASSERT_TRUE(r.has_value()) << r.error().report();
      }
      *calls = env.calls;
    }
    env.drop_unsynced();
    auto again = Wallet::open_at(copy.path(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(again.has_value()) << again.error().report();
    const WalletFile& after = again->file();
    ASSERT_EQ(after.outputs.size(), 1u);
    EXPECT_EQ(after.outputs[0].commit, coin);
    if (offered) {
      EXPECT_TRUE(pending_input_commits(after.history).contains(coin));
    }
  };
  quintaros::testing::at_every_crash_point(run);
}

}  // namespace
}  // namespace quintaros::wallet
