// Receipts the wallet signs for its own outputs and history lines, checked by the
// receipt library as the verifying side would.
#include <gtest/gtest.h>

#include "receipt/receipt.h"
#include "wallet_fixture.h"

namespace quintaros::wallet {
namespace {

using testing::WalletFixture;

// An owned output whose commitment really opens with its blind.
OwnedOutput real_owned(uint64_t value, uint64_t height, bool coinbase = false, std::string memo = "") {
  // The blind is derived from the value, so outputs of different values get different blinds. The
  // commitment is computed from the same value and blind that are stored, which is what lets
  // check_receipt open it.
  const crypto::Scalar blind = crypto::Scalar::from_u64(1000 + value);
  OwnedOutput o;
  o.commit = crypto::Commitment::create(value, blind);
  o.value = value;
  o.blind_hex = types::to_hex(blind.to_bytes());
  o.key_offset_hex = "09" + std::string(62, '0');
  o.memo = std::move(memo);
  o.height = height;
  o.is_coinbase = coinbase;
  return o;
}

// A line with no height stands for a payment not yet in a block; prove_history turns the missing
// height into 0 on the receipt.
HistoryEntry line(Direction d, std::string txid, uint64_t amount, std::optional<uint64_t> height, uint64_t time,
                  std::string memo = "") {
  HistoryEntry h;
  h.direction = d;
  h.txid = std::move(txid);
  h.amount = amount;
  h.height = height;
  h.timestamp = time;
  h.memo = std::move(memo);
  return h;
}

class ReceiptsTest : public WalletFixture {
 protected:
  // Sends the receipt through its JSON text and back before checking it, so a field lost in
  // writing or reading shows up here as well. In the result, opened holds the commitment when the
  // receipt carried a blind, and is empty for a sent line.
  receipt::CheckedReceipt verified(const receipt::PaymentReceipt& r) {
    auto back = receipt::read_receipt(types::as_bytes(r.to_json()));
    EXPECT_TRUE(back.has_value());
    auto checked = receipt::check_receipt(*back);
    EXPECT_TRUE(checked.has_value()) << checked.error().to_error().report();
    EXPECT_EQ(checked->address, wallet().address());
    return *checked;
  }
};

TEST_F(ReceiptsTest, ProveOutputFindsTheFirstOutputByPrefix) {
  db().outputs = {real_owned(500, 7, false, "order-17"), real_owned(600, 8, true), real_owned(700, 9)};
  // Being spent does not keep an output from being proved; two cases below look this one up.
  db().outputs[1].spent = true;
  const std::string first = db().outputs[0].commit.to_hex();
  const std::string second = db().outputs[1].commit.to_hex();
  // The one history line belongs to the first output. A receipt takes its timestamp from the line
  // whose txid is the output's commitment; the second output has no such line, so its receipt
  // states 0.
  db().history = {line(Direction::Received, first, 500, 7, 1'700'000'420, "order-17")};

  std::string upper = second.substr(0, 6);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string query;
    size_t index;
    const char* kind;
    uint64_t timestamp;
  };
  // The query is trimmed and matched, without regard to case, as a prefix of the commitment's hex.
  // An empty prefix fits any commitment, so the first output is taken.
  const Case cases[] = {
      {"empty query: the first output", "", 0, "received", 1'700'000'420},
      {"blanks only", " \t ", 0, "received", 1'700'000'420},
      {"upper-case prefix between blanks, spent coinbase", "  " + upper + "\n", 1, "mined", 0},
      {"the whole commitment", second, 1, "mined", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wallet().prove_output(c.query);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    const OwnedOutput& o = db().outputs[c.index];
    EXPECT_EQ(r->v, 2u);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->address, wallet().address_string());
    EXPECT_EQ(r->amount_darks, o.value);
    EXPECT_EQ(r->memo, o.memo);
    EXPECT_EQ(r->commit, o.commit.to_hex());
    EXPECT_EQ(r->blind, o.blind_hex);
    EXPECT_EQ(r->height, o.height);
    EXPECT_EQ(r->timestamp, c.timestamp);
    EXPECT_EQ(verified(*r).opened, o.commit);
  }
  EXPECT_EQ(wallet().prove_output("zz").error().report(), "Error: no owned output matches that commitment");
}

TEST_F(ReceiptsTest, ProveOutputOnAWalletWithoutOutputs) {
  // The empty query, which otherwise falls on the first output, has nothing to fall on here and
  // ends in the same error as a prefix that fits nothing.
  EXPECT_EQ(wallet().prove_output("").error().report(), "Error: no owned output matches that commitment");
}

TEST_F(ReceiptsTest, ProveHistoryForSentAndReceivedLines) {
  db().outputs = {real_owned(500, 7)};
  const std::string commit = db().outputs[0].commit.to_hex();
  const std::string sent_txid = "ab12" + std::string(60, 'c');
  const std::string pending_txid = "ab99" + std::string(60, 'd');
  // Both sends start with ab, so a query of that length shows the order of the search, while ab12
  // must pass over the pending line to reach the second. The mined line has no owned output behind
  // it.
  db().history = {line(Direction::Sent, pending_txid, 42, std::nullopt, 1'700'000'900, "rent"),
                  line(Direction::Sent, sent_txid, 150'000'000, 12, 1'700'000'600, "order-17"),
                  line(Direction::Received, commit, 500, 7, 1'700'000'420),
                  line(Direction::Mined, std::string(64, 'e'), 9, 3, 1'700'000'100)};

  auto sent = wallet().prove_history(" AB12 ");
  ASSERT_TRUE(sent.has_value()) << sent.error().report();
  EXPECT_EQ(sent->kind, "sent");
  EXPECT_EQ(sent->commit, sent_txid);
  // A sent receipt carries the transaction id in commit and leaves the blind empty, so the check
  // below confirms the address but opens no commitment.
  EXPECT_EQ(sent->blind, "");
  EXPECT_EQ(sent->amount_darks, 150'000'000u);
  EXPECT_EQ(sent->memo, "order-17");
  EXPECT_EQ(sent->height, 12u);
  EXPECT_EQ(sent->timestamp, 1'700'000'600u);
  const auto checked = verified(*sent);
  EXPECT_FALSE(checked.opened.has_value());
  EXPECT_NE(receipt::verified_text(*sent, checked).find("There is no commitment here to check it against."),
            std::string::npos);

  auto pending = wallet().prove_history("ab");  // the first line in history order
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->commit, pending_txid);
  EXPECT_EQ(pending->height, 0u);

  // A received line is named by its output's commitment, so the receipt can take the blind from
  // the owned output and the time from the line.
  auto received = wallet().prove_history(commit.substr(0, 10));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->kind, "received");
  EXPECT_EQ(received->blind, db().outputs[0].blind_hex);
  EXPECT_EQ(received->timestamp, 1'700'000'420u);

  // eee fits the mined line, but no owned output has that commitment; ff fits no line at all. The
  // two failures keep different messages.
  EXPECT_EQ(wallet().prove_history("eee").error().report(), "Error: no owned output matches that commitment");
  EXPECT_EQ(wallet().prove_history("ff").error().report(), "Error: no history entry matches");
}

TEST_F(ReceiptsTest, ASentLineWithoutAnAmountIsRefused) {
  const std::string txid = std::string(64, '5');
  // An amount of 0 on a sent line is taken as not recorded, so the refusal comes even though the
  // line has a height and is not marked failed.
  db().history = {line(Direction::Sent, txid, 0, 4, 1'700'000'000)};
  EXPECT_EQ(wallet().prove_history("5").error().report(),
            "Error: the history line of send " + txid +
                " records no amount (sends recorded by earlier versions of this wallet kept none), so a receipt for "
                "it would state a payment of 0.00000000 TAVRO; no receipt is made");
}

// A receipt states that a payment was made; a send the node refused, or one whose coins
// another transaction spent, made none. A send set aside by a reorganisation but not
// failed is still a payment in flight and keeps its receipt.
TEST_F(ReceiptsTest, RefusedAndFailedSendsGetNoReceipt) {
  struct Case {
    std::string name;
    bool failed, quarantined;
    std::string error;  // empty: a receipt is made
  };
  const std::string txid = std::string(64, '6');
  // With failed set, quarantined picks the wording: refused by the node when it is set, coins
  // spent elsewhere when it is not. Quarantined alone does not stop the receipt.
  const std::vector<Case> cases = {
      {"refused", true, true,
       "Error: the node refused send " + txid + ", so it paid nothing and its coins were released; no receipt is made"},
      {"failed", true, false,
       "Error: send " + txid + " failed: its coins were spent by another transaction, so it paid nothing; no receipt "
       "is made"},
      {"set aside", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryEntry h = line(Direction::Sent, txid, 150'000'000, std::nullopt, 1'700'000'000, "order-18");
    h.failed = c.failed;
    h.quarantined = c.quarantined;
    // Replaces the whole history, so the prefix 66 finds this case's line and not one left by the
    // case before.
    db().history = {h};
    auto r = wallet().prove_history("66");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().report();
      verified(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().report(), c.error);
    }
  }
}

TEST_F(ReceiptsTest, EmptyHistoryMatchesNothing) {
  EXPECT_EQ(wallet().prove_history("").error().report(), "Error: no history entry matches");
}

}  // namespace
}  // namespace quintaros::wallet
