#include <gtest/gtest.h>

#include <cstdio>

#include "node_fixture.h"
#include "types/clock.h"
#include "types/environment.h"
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

}  // namespace
}  // namespace quintaros::wallet
