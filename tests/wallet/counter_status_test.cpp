/*
 * Checks how an invoice's state follows from incoming payments, and what the till may tell the
 * payee. Payments whose memo quotes the reference are summed by status(), which gives a state, a
 * headline and a list of possible matches; settlement() then weighs the block heights of the
 * matched payments against the tip and a threshold. The last tests cover the payment link built
 * from an invoice and its percent encoding. Times are passed in as arguments, so results do not
 * depend on the clock.
 */
#include "wallet/counter_status.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "types/amount.h"
#include "wallet/payment_request.h"

namespace quintaros::wallet::counter {
namespace {

constexpr uint64_t kCreated = 1'700'000'000;
constexpr uint64_t kDeadline = kCreated + 3'600;

// The reference is the memo that pay() calls quote throughout, so changing it here would unmatch
// them. An amount of std::nullopt accepts any payment.
Invoice invoice(std::optional<uint64_t> amount, std::optional<uint64_t> expires = std::nullopt) {
  Invoice i;
  i.reference = "order-17";
  i.amount_darks = amount;
  i.description = "two loaves";
  i.created_unix = kCreated;
  i.expires_unix = expires;
  return i;
}

// The commitment is built from the amount, so two payments of equal amount share one. Two such
// payments of 50 are still both counted further down.
Incoming pay(std::string memo, uint64_t amount, uint64_t timestamp = kCreated + 60,
             std::optional<uint64_t> height = 100) {
  return Incoming{height, std::move(memo), "c" + std::to_string(amount), amount, timestamp};
}

TEST(CounterStatus, EveryStateWithItsHeadline) {
  Invoice closed = invoice(100);
  closed.closed_note = "refunded at the counter";
  struct Case {
    const char* name;
    Invoice invoice;
    std::vector<Incoming> payments;
    uint64_t now;
    InvoiceState state;
    std::string headline;
    uint64_t received;
  };
  // The deadline itself is still in time: now equal to it gives Waiting, one second more
  // PastDeadline. Lateness goes by the payment's timestamp and not by now, as the row paid a
  // second late shows. Amounts print with eight decimals, so 60 missing units read 0.00000060. In
  // the last row a wrapping sum would come to 4 and look Short by 96; the saturated one stays at
  // the maximum.
  const Case cases[] = {
      {"nothing yet", invoice(100, kDeadline), {}, kDeadline, InvoiceState::Waiting, "Waiting", 0},
      {"nothing, a second past the deadline", invoice(100, kDeadline), {}, kDeadline + 1, InvoiceState::PastDeadline,
       "Past your deadline, unpaid", 0},
      {"no deadline never passes", invoice(100), {}, ~uint64_t{0}, InvoiceState::Waiting, "Waiting", 0},
      {"two payments make the amount", invoice(100), {pay("order-17", 40), pay("order-17", 60)}, kCreated,
       InvoiceState::Paid, "Paid", 100},
      {"paid at the deadline", invoice(100, kDeadline), {pay("order-17", 100, kDeadline)}, kDeadline,
       InvoiceState::Paid, "Paid", 100},
      {"paid a second late", invoice(100, kDeadline), {pay("order-17", 100, kDeadline + 1)}, kDeadline,
       InvoiceState::Paid, "Paid, after your deadline", 100},
      {"short", invoice(100), {pay("order-17", 40)}, kCreated, InvoiceState::Short, "Short by 0.00000060 TAVRO", 40},
      {"short by half a coin", invoice(150'000'000), {pay("order-17", 100'000'000)}, kCreated, InvoiceState::Short,
       "Short by 0.50000000 TAVRO", 100'000'000},
      {"overpaid", invoice(100), {pay("order-17", 40), pay("order-17", 110)}, kCreated, InvoiceState::Overpaid,
       "Overpaid by 0.00000050 TAVRO", 150},
      {"no amount: any quoting payment pays", invoice(std::nullopt), {pay("order-17", 1)}, kCreated,
       InvoiceState::Paid, "Paid", 1},
      {"closed by hand whatever was paid", closed, {pay("order-17", 30)}, kCreated, InvoiceState::Closed,
       "Closed by you", 30},
      {"sums saturate", invoice(100), {pay("order-17", ~uint64_t{0}), pay("order-17", 5)}, kCreated,
       InvoiceState::Overpaid, fmt::format("Overpaid by {}", types::Amount{~uint64_t{0} - 100}.to_string()),
       ~uint64_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InvoiceStatus st = status(c.invoice, c.payments, c.now);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.headline(), c.headline);
    EXPECT_EQ(st.received, c.received);
  }
}

// Only the ends are trimmed. Case, punctuation and inner blanks all count, so "order -17" does not
// match.
TEST(CounterStatus, MemosAreTrimmedAndCompareByteForByte) {
  struct Case {
    const char* memo;
    bool matches;
  };
  const Case cases[] = {
      {"order-17", true},
      {"  order-17\t\n", true},
      {"\u00a0order-17\u2003", true},  // Unicode white space too
      {"Order-17", false},
      {"order-17.", false},
      {"order -17", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memo);
    EXPECT_EQ(status(invoice(100), {pay(c.memo, 100)}, kCreated).matched.size(), c.matches ? 1u : 0u);
  }
  Invoice padded = invoice(100);
  // The reference is trimmed as well, so padding on either side of the comparison does no harm.
  padded.reference = " order-17 ";
  EXPECT_EQ(status(padded, {pay("order-17", 100)}, kCreated).state, InvoiceState::Paid);
}

// Payments quoting the reference count whenever they were made.
TEST(CounterStatus, MatchedPaymentsAreNotFilteredByTime) {
  // One payment is a day older than the invoice and one is nine seconds past the deadline. Both
  // count, 50 + 50 = 100, and the single late one is enough to set the flag although the state is
  // Paid.
  const InvoiceStatus st =
      status(invoice(100, kDeadline), {pay("order-17", 50, kCreated - 86'400), pay("order-17", 50, kDeadline + 9)}, 0);
  EXPECT_EQ(st.state, InvoiceState::Paid);
  EXPECT_EQ(st.received, 100u);
  EXPECT_TRUE(st.late);
  EXPECT_EQ(st.matched.size(), 2u);
}

// A candidate is a payment of the right amount, made no earlier than the invoice, whose memo does
// not look like another reference. A single word of up to 64 characters does look like one;
// blanks, several words or 65 characters do not.
TEST(CounterStatus, CandidatesHaveTheAmountAndNoOtherReference) {
  const std::string long_memo(65, 'x');
  struct Case {
    const char* name;
    Incoming payment;
    bool candidate;
  };
  const Case cases[] = {
      {"empty memo", pay("", 100), true},
      {"memo with a space", pay("for the bread", 100), true},
      {"memo of blanks only", pay("   ", 100), true},
      {"memo over 64 characters", pay(long_memo, 100), true},
      {"memo of 64 characters is a word", pay(std::string(64, 'x'), 100), false},
      {"another single word", pay("order-18", 100), false},
      {"another amount", pay("", 99), false},
      {"made before the invoice", pay("", 100, kCreated - 1), false},
      {"made as the invoice was", pay("", 100, kCreated), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InvoiceStatus st = status(invoice(100), {c.payment}, kCreated);
    // A candidate is only a suggestion: it adds nothing to the received sum, so the invoice goes
    // on waiting.
    EXPECT_EQ(st.state, InvoiceState::Waiting);
    // Has to be an ASSERT, since front() on an empty list would be undefined.
    ASSERT_EQ(st.candidates.size(), c.candidate ? 1u : 0u);
    if (c.candidate) {
      EXPECT_EQ(st.candidates.front(), c.payment);
    }
  }
  EXPECT_TRUE(status(invoice(std::nullopt), {pay("", 100)}, kCreated).candidates.empty())
      << "an invoice without an amount has no candidates";
}

TEST(CounterStatus, CandidatesStayOnlyWhileTheInvoiceIsOpenAndShort) {
  Invoice closed = invoice(100);
  closed.closed_note = "done";
  struct Case {
    const char* name;
    Invoice invoice;
    std::vector<Incoming> payments;
    size_t candidates;
  };
  // Candidates are held against the full amount, not what is still missing: in the short row 40
  // has arrived, yet the payment of 100 is listed.
  const Case cases[] = {
      {"waiting", invoice(100), {pay("", 100)}, 1},
      {"past the deadline", invoice(100, kCreated + 10), {pay("", 100)}, 1},
      {"short", invoice(100), {pay("order-17", 40), pay("", 100)}, 1},
      {"paid", invoice(100), {pay("order-17", 100), pay("", 100)}, 0},
      {"overpaid", invoice(100), {pay("order-17", 140), pay("", 100)}, 0},
      {"closed", closed, {pay("", 100)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty seconds after creation puts the second row, whose deadline is at ten, past its
    // deadline.
    const InvoiceStatus st = status(c.invoice, c.payments, kCreated + 20);
    EXPECT_EQ(st.candidates.size(), c.candidates);
  }
}

TEST(CounterSettlement, DepthAgainstTheThreshold) {
  Invoice closed = invoice(100);
  closed.closed_note = "done";
  using S = Settlement::State;
  struct Case {
    const char* name;
    Invoice invoice;
    std::vector<Incoming> payments;
    uint64_t tip;
    uint64_t threshold;
    // The whole struct is compared, so outside Confirming the two counts must stay at their
    // defaults, even once the threshold is met.
    Settlement expected;
    std::string headline;
    std::string code;
  };
  // Depth counts the payment's own block: height 100 under tip 104 is 104 - 100 + 1 = 5, and
  // height 95 gives exactly 10. The shallowest matched payment decides, so heights 10 and 103 give
  // 2. A height above the tip, 105 against 104, is treated as not in a block; unsigned subtraction
  // would wrap there.
  const Case cases[] = {
      {"not paid", invoice(100), {}, 200, 10, {S::NotPaid}, "Not paid", "not_paid"},
      {"short is not paid", invoice(100), {pay("order-17", 40, kCreated, 100)}, 200, 10, {S::NotPaid}, "Not paid",
       "not_paid"},
      {"in the tip block, threshold 0 counts as 1", invoice(100), {pay("order-17", 100, kCreated, 104)}, 104, 0,
       {S::Confirmed}, "Confirmed \u2014 threshold met; reorg risk remains", "confirmed"},
      {"five of ten", invoice(100), {pay("order-17", 100, kCreated, 100)}, 104, 10, {S::Confirming, 5, 10},
       "Confirming 5/10 \u2014 do not hand over yet", "confirming:5/10"},
      {"exactly ten", invoice(100), {pay("order-17", 100, kCreated, 95)}, 104, 10, {S::Confirmed},
       "Confirmed \u2014 threshold met; reorg risk remains", "confirmed"},
      {"the shallowest payment decides", invoice(100),
       {pay("order-17", 50, kCreated, 10), pay("order-17", 50, kCreated, 103)}, 104, 3, {S::Confirming, 2, 3},
       "Confirming 2/3 \u2014 do not hand over yet", "confirming:2/3"},
      {"one payment not in a block", invoice(100),
       {pay("order-17", 50, kCreated, 10), pay("order-17", 50, kCreated, std::nullopt)}, 104, 1, {S::Unconfirmed},
       "Seen, not in a block yet \u2014 do not hand over", "unconfirmed"},
      {"one payment above the reported tip", invoice(100),
       {pay("order-17", 50, kCreated, 10), pay("order-17", 50, kCreated, 105)}, 104, 1, {S::Unconfirmed},
       "Seen, not in a block yet \u2014 do not hand over", "unconfirmed"},
      {"overpaid settles too", invoice(100), {pay("order-17", 500, kCreated, 1)}, 104, 6, {S::Confirmed},
       "Confirmed \u2014 threshold met; reorg risk remains", "confirmed"},
      {"closed", closed, {pay("order-17", 100, kCreated, 100)}, 104, 10, {S::Closed}, "Closed by hand", "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settlement s = settlement(status(c.invoice, c.payments, kCreated), c.tip, c.threshold);
    EXPECT_EQ(s, c.expected);
    EXPECT_EQ(s.headline(), c.headline);
    EXPECT_EQ(s.code(), c.code);
  }
}

// With no matched payment there is no depth to measure, and the answer must be the cautious one
// rather than Confirmed.
TEST(CounterSettlement, PaidWithoutMatchedPaymentsIsUnconfirmed) {
  InvoiceStatus st;
  st.state = InvoiceState::Paid;
  EXPECT_EQ(settlement(st, 10, 1).state, Settlement::State::Unconfirmed);
}

// A fixed seed gives the same address on each call, so the expected links can be built from it.
crypto::Address some_address() {
  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  return crypto::WalletKeys::from_seed(seed).address();
}

// Parameters come in a fixed order: network, amount, memo, id, expires. Those without a value are
// left out. The memo and the id both carry the trimmed reference, which is how the payment can be
// matched later.
TEST(PaymentRequest, UriParametersInTheirOrder) {
  const crypto::Address address = some_address();
  const std::string head = "quintaros:" + address.encode() + "?network=";
  Invoice bare = invoice(std::nullopt);
  bare.reference = "  a b&c ";
  struct Case {
    const char* name;
    Invoice invoice;
    types::NetworkId network;
    std::string uri;
  };
  const Case cases[] = {
      {"everything", invoice(150'000'000, kDeadline), types::NetworkId::Testnet,
       head + "testnet&amount=150000000&memo=order-17&id=order-17&expires=1700003600"},
      {"no amount, no deadline, a reference to encode", bare, types::NetworkId::Devnet,
       head + "devnet&memo=a%20b%26c&id=a%20b%26c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = request_for(c.invoice, address, c.network);
    EXPECT_EQ(request.memo, request.id);
    EXPECT_EQ(request.to_uri(), c.uri);
  }

  payment_request::PaymentRequest empty;
  empty.address = address;
  empty.network = types::NetworkId::Mainnet;
  // Zero is a value, not an absence, so it is still written, while the fields left unset do not
  // appear.
  empty.expires = 0;
  EXPECT_EQ(empty.to_uri(), head + "mainnet&expires=0");
}

TEST(PaymentRequest, EveryByteButTheUnreservedIsPercentEncoded) {
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // The counter is an int because a byte-sized one could not reach 256 and the loop would not end.
  // Building the string from a count and a character lets byte 0 through as well.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string expected =
        unreserved.find(static_cast<char>(b)) != std::string::npos ? one : fmt::format("%{:02X}", b);
    EXPECT_EQ(payment_request::encode_component(one), expected) << "byte " << b;
  }
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Encoding works byte by byte on UTF-8, so one character may give several escapes: the euro sign
  // is three bytes and becomes %E2%82%AC. The percent sign is itself escaped, or decoding would be
  // ambiguous.
  const Case cases[] = {
      {"a b&c", "a%20b%26c"},
      {"caf\u00e9", "caf%C3%A9"},
      {"\u20ac5", "%E2%82%AC5"},
      {"\U0001F35E", "%F0%9F%8D%9E"},
      {"50%+?=#/", "50%25%2B%3F%3D%23%2F"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(payment_request::encode_component(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace quintaros::wallet::counter
