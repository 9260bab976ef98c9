// The checkout rules the till's report applies, as the till expects them: which payments match an invoice, its state and
// headline, and the hand-over state at a tip and threshold.
#include <gtest/gtest.h>

#include "wallet/counter_status.h"

namespace quintaros::wallet::counter {
namespace {

// The default time of 2'000 lies after the 1'000 at which invoice() is created, so a payment
// counts as later unless a case says otherwise.
Incoming paid(std::string memo, uint64_t amount, uint64_t height = 100, uint64_t timestamp = 2'000) {
  return Incoming{height, std::move(memo), std::string(64, 'a'), amount, timestamp};
}

Invoice invoice(std::optional<uint64_t> amount = 100, std::optional<uint64_t> expires = std::nullopt) {
  return Invoice{"inv-7", amount, "", 1'000, expires, std::nullopt};
}

TEST(Checkout, StatusAndHeadlineFollowThePayments) {
  Invoice closed = invoice();
  closed.closed_note = "refunded";
  const struct {
    const char* name;
    Invoice inv;
    std::vector<Incoming> payments;
    uint64_t now;
    std::string headline;
    uint64_t received;
    // In the case with four payments, only the empty memo with 100 qualifies. "a b" came at 999,
    // before creation at 1'000; "other" is a well-formed reference of another invoice; the last
    // pays 99. Paid and closed invoices, and one that asks no amount, show no candidates here.
    size_t candidates;
  } cases[] = {
      {"two payments make the amount", invoice(), {paid("inv-7", 40), paid(" inv-7 ", 60)}, 0, "Paid", 100, 0},
      {"one is short", invoice(), {paid("inv-7", 40), paid("two words", 100)}, 0, "Short by 0.00000060 TAVRO", 40, 1},
      {"too much", invoice(), {paid("inv-7", 150), paid("", 100)}, 0, "Overpaid by 0.00000050 TAVRO", 150, 0},
      {"letter case matters", invoice(), {paid("INV-7", 100)}, 0, "Waiting", 0, 0},
      {"no amount asked", invoice(std::nullopt), {paid("inv-7", 1), paid("", 1)}, 0, "Paid", 1, 0},
      {"a candidate needs the amount and a time after creation", invoice(),
       {paid("", 100), paid("a b", 100, 1, 999), paid("other", 100), paid("", 99)}, 0, "Waiting", 0, 1},
      {"a long memo is a candidate", invoice(), {paid(std::string(65, 'x'), 100)}, 0, "Waiting", 0, 1},
      {"at the deadline", invoice(100, 5'000), {}, 5'000, "Waiting", 0, 0},
      {"past the deadline", invoice(100, 5'000), {paid("", 100)}, 5'001, "Past your deadline, unpaid", 0, 1},
      {"paid at the deadline", invoice(100, 2'000), {paid("inv-7", 100, 1, 2'000)}, 9'000, "Paid", 100, 0},
      {"paid after the deadline", invoice(100, 2'000), {paid("inv-7", 100, 1, 2'001)}, 0, "Paid, after your deadline",
       100, 0},
      {"closed by hand", closed, {paid("inv-7", 100), paid("", 100)}, 0, "Closed by you", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InvoiceStatus s = status(c.inv, c.payments, c.now);
    EXPECT_EQ(s.headline(), c.headline);
    EXPECT_EQ(s.received, c.received);
    EXPECT_EQ(s.candidates.size(), c.candidates);
  }
}

// Depth counts the payment's own block: at tip 104, height 100 gives 104 - 100 + 1 = 5
// confirmations. With several payments the least deep one decides, so heights 10 and 103 give 2
// and not 95.
TEST(Checkout, SettlementNeedsEveryMatchedPaymentDeepEnough) {
  const struct {
    const char* name;
    std::vector<Incoming> payments;
    uint64_t tip, threshold;
    std::string headline, code;
  } cases[] = {
      {"confirming", {paid("inv-7", 100, 100)}, 104, 10, "Confirming 5/10 \u2014 do not hand over yet",
       "confirming:5/10"},
      {"in the tip block, threshold 1", {paid("inv-7", 100, 104)}, 104, 1,
       "Confirmed \u2014 threshold met; reorg risk remains", "confirmed"},
      {"threshold 0 counts as 1", {paid("inv-7", 100, 104)}, 104, 0,
       "Confirmed \u2014 threshold met; reorg risk remains", "confirmed"},
      {"the shallowest payment decides", {paid("inv-7", 50, 10), paid("inv-7", 50, 103)}, 104, 3,
       "Confirming 2/3 \u2014 do not hand over yet", "confirming:2/3"},
      {"above the tip", {paid("inv-7", 50, 10), paid("inv-7", 50, 105)}, 104, 1,
       "Seen, not in a block yet \u2014 do not hand over", "unconfirmed"},
      {"unpaid", {}, 104, 1, "Not paid", "not_paid"},
      {"short", {paid("inv-7", 99, 1)}, 104, 1, "Not paid", "not_paid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Settlement s = settlement(status(invoice(), c.payments, 0), c.tip, c.threshold);
    EXPECT_EQ(s.headline(), c.headline);
    EXPECT_EQ(s.code(), c.code);
  }
  // Closing by hand outranks the payment state: without a payment this would otherwise read "Not
  // paid".
  Invoice closed = invoice();
  closed.closed_note = "x";
  const Settlement s = settlement(status(closed, {}, 0), 1, 1);
  EXPECT_EQ(s.headline(), "Closed by hand");
  EXPECT_EQ(s.code(), "closed");
}

// An unescaped & would end the memo parameter early, so it becomes %26, and a space becomes %20
// rather than a plus. The invoice asks no amount, so the URI has no amount parameter.
TEST(Checkout, TheRequestEncodesMemoAndId) {
  Invoice inv{"a b&c", std::nullopt, "", 1, std::nullopt, std::nullopt};
  crypto::Address address{};
  const std::string uri = request_for(inv, address, types::NetworkId::Devnet).to_uri();
  EXPECT_EQ(uri, "quintaros:" + address.encode() + "?network=devnet&memo=a%20b%26c&id=a%20b%26c");
  // Encoding works on UTF-8 bytes, so one accented letter gives two escapes, while the unreserved
  // marks -._~ pass unchanged.
  EXPECT_EQ(payment_request::encode_component("\xc3\xa9-._~"), "%C3%A9-._~");
}

}  // namespace
}  // namespace quintaros::wallet::counter
