// Invoices kept in the wallet database and the payments the till takes from history.
#include <gtest/gtest.h>

#include "wallet_fixture.h"

namespace quintaros::wallet {
namespace {

using testing::WalletFixture;

// The initialisers follow the member order of Invoice. Leaving the amount out means 100, so a test
// that wants the payer to choose must pass std::nullopt.
counter::Invoice invoice(std::string reference, std::optional<uint64_t> amount = 100) {
  return counter::Invoice{std::move(reference), amount, "", 1'700'000'000, std::nullopt, std::nullopt};
}

using CheckoutTest = WalletFixture;

// The reference and description are trimmed before they are stored, and the stored form is what
// later references are compared with.
TEST_F(CheckoutTest, AddInvoiceTrimsChecksAndSaves) {
  counter::Invoice first = invoice("  order-17 ");
  first.description = " two loaves\t";
  ASSERT_TRUE(wallet().add_invoice(first).has_value());
  const auto stored = saved().invoices;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].reference, "order-17");
  EXPECT_EQ(stored[0].description, "two loaves");

  struct Case {
    const char* name;
    counter::Invoice invoice;
    std::string error;
  };
  // The duplicate is padded with an ideographic space, which shows that trimming comes before the
  // comparison; the message quotes the trimmed reference. At 65 bytes the last reference is one
  // over the limit.
  const Case cases[] = {
      {"same reference with blanks around", invoice("\u3000order-17 "),
       "Error: This till already has an invoice with the reference order-17. Two invoices sharing one reference "
       "would both be settled by the same payment."},
      {"fails its check", invoice("order-18", 0),
       "Error: An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
      {"reference over 64 bytes", invoice(std::string(65, 'r')),
       "Error: A reference is at most 64 bytes of UTF-8, so a payment's memo can quote it whole."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wallet().add_invoice(c.invoice);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report(), c.error);
    // A refused invoice must leave both the database in memory and the saved copy as they were,
    // with the first invoice alone.
    EXPECT_EQ(db().invoices.size(), 1u);
    EXPECT_EQ(saved().invoices.size(), 1u);
  }
}

TEST_F(CheckoutTest, TwoThousandInvoicesAreAsManyAsItKeeps) {
  // Puts 1999 invoices straight into memory without saving. The accepted add then saves the whole
  // list, so 2000 are found on reading back.
  for (int i = 1; i < 2000; ++i) db().invoices.push_back(invoice("r" + std::to_string(i)));
  ASSERT_TRUE(wallet().add_invoice(invoice("r2000")).has_value());
  auto r = wallet().add_invoice(invoice("r2001"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "Error: This till is holding 2000 invoices, which is as many as it keeps. Remove some that are settled.");
  EXPECT_EQ(saved().invoices.size(), 2000u);
}

TEST_F(CheckoutTest, TillCountsOnlyReceivedLines) {
  db().invoices = {invoice("order-17"), invoice("order-18", std::nullopt)};
  auto entry = [](Direction d, std::string memo, uint64_t amount, std::optional<uint64_t> height) {
    HistoryEntry h;
    h.direction = d;
    h.memo = std::move(memo);
    h.amount = amount;
    h.height = height;
    h.txid = "t" + std::to_string(amount);
    h.timestamp = 1'700'000'100;
    return h;
  };
  // The sent and mined entries quote order-17 with its full amount, so counting either would make
  // the invoice Paid. Only the received 60 may count, which leaves it Short.
  db().history = {entry(Direction::Sent, "order-17", 100, std::nullopt), entry(Direction::Mined, "order-17", 100, 5),
                  entry(Direction::Received, "order-17", 60, 6), entry(Direction::Received, "order-18", 1, std::nullopt)};
  const auto rows = wallet().till(1'700'000'200);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first.reference, "order-17");
  EXPECT_EQ(rows[0].second.state, counter::InvoiceState::Short);
  EXPECT_EQ(rows[0].second.received, 60u);
  ASSERT_EQ(rows[0].second.matched.size(), 1u);
  // The history entry's txid is what the match carries as its commitment.
  EXPECT_EQ(rows[0].second.matched[0].commitment, "t60");
  EXPECT_EQ(rows[0].second.matched[0].height, 6u);
  EXPECT_EQ(rows[1].second.state, counter::InvoiceState::Paid);
  // Order-18 names no amount, so a payment of 1 settles it, but without a height it stays
  // unconfirmed.
  EXPECT_EQ(counter::settlement(rows[1].second, 10, 1).state, counter::Settlement::State::Unconfirmed);
}

}  // namespace
}  // namespace quintaros::wallet
