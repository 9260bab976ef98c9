/*
 * Checks which owned outputs create_payment spends and which errors end it. Each test fills the
 * wallet's database with fake outputs through add, then asks for a payment to an outside address.
 * Where the choice matters, spent_positions maps the inputs back to database positions, which
 * count from 0 in the order of the add calls.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/stealth.h"
#include "ledger/tx.h"
#include "support/scripted_node.h"
#include "wallet_fixture.h"

namespace quintaros::wallet {
namespace {

using testing::fake_owned;

class PaymentTest : public testing::WalletFixture {
 protected:
  crypto::Address stranger_ = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
  // The output positions a built payment spends, in input order.
  std::vector<size_t> spent_positions(const ledger::tx::Transaction& tx) {
    // An input whose commitment is not in the database yields the size of the output list, a
    // position no output has, so the comparison in the test fails.
    std::vector<size_t> out;
    for (const auto& in : tx.inputs) {
      auto it = std::find_if(db().outputs.begin(), db().outputs.end(), [&](const OwnedOutput& o) { return o.commit == in.commit; });
      out.push_back(static_cast<size_t>(it - db().outputs.begin()));
    }
    return out;
  }
  void add(uint8_t tag, uint64_t value) {
    auto o = fake_owned(tag, value);
    // The position goes into two commitment bytes, so outputs added with the same tag and value
    // still differ; position 512 gives 2 here and 0 in the next line. spent_positions stops at the
    // first equal commitment and needs this.
    o.commit.bytes[30] = static_cast<uint8_t>(db().outputs.size() >> 8);
    o.commit.bytes[29] = static_cast<uint8_t>(db().outputs.size());
    db().outputs.push_back(o);
  }
};

TEST_F(PaymentTest, LargestFirstEarlierAmongEqualsAndExactTotalMakesZeroChange) {
  add(1, 10);
  add(2, 50);
  add(3, 30);
  add(4, 50);
  // Amount and fee make 70. The two outputs of 50 cover it, and the 30 left over becomes the
  // second output.
  auto tx = wallet().create_payment(stranger_, 60, 10, {});
  ASSERT_TRUE(tx.has_value()) << tx.error().report();
  EXPECT_EQ(spent_positions(*tx), (std::vector<size_t>{1, 3}));
  ASSERT_EQ(tx->outputs.size(), 2u);
  // 130 and 10 take the whole 140, yet a change output is still made, with value 0.
  auto exact = wallet().create_payment(stranger_, 130, 10, {});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->inputs.size(), 4u);
  const auto change = crypto::stealth::scan_output(wallet().keys().scan_secret(), wallet().address().spend_public,
                                                   exact->outputs[1]);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->value, 0u);
}

TEST_F(PaymentTest, SpentHeldAndReservedOutputsAreLeftOut) {
  add(1, 100);  // spent
  add(2, 200);  // held by a pending send
  add(3, 300);  // reserved
  add(0xab, 400);  // reserved only in upper case: still spendable
  add(5, 5);
  db().outputs[0].spent = true;
  HistoryEntry pending;
  pending.direction = Direction::Sent;
  pending.txid = "p";
  pending.spent_commits = {db().outputs[1].commit};
  db().history.push_back(pending);
  db().reserved = {db().outputs[2].commit.to_hex()};
  std::string upper = db().outputs[3].commit.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  db().reserved.push_back(upper);
  // What is left is 400 and 5, so 404 plus the fee of 1 just fits.
  auto tx = wallet().create_payment(stranger_, 404, 1, {});
  ASSERT_TRUE(tx.has_value()) << tx.error().report();
  EXPECT_EQ(spent_positions(*tx), (std::vector<size_t>{3, 4}));
  auto too_much = wallet().create_payment(stranger_, 405, 1, {});
  ASSERT_FALSE(too_much.has_value());
  EXPECT_EQ(too_much.error().message(), "insufficient funds: have 0.00000405 TAVRO, need 0.00000406 TAVRO");
  // The balance consults the holds but not the reservations.
  EXPECT_EQ(wallet().balance(), 705u);
  EXPECT_EQ(wallet().spendable_count(), 3u);
  // A failed send releases its hold, so the 200 counts again: 705 + 200 = 905.
  db().history[0].failed = true;
  EXPECT_EQ(wallet().balance(), 905u);
}

TEST_F(PaymentTest, LimitsOfSelection) {
  for (int i = 0; i < 513; ++i) add(1, 1);
  struct Case {
    std::string name;
    uint64_t amount, fee;
    std::string error;
  };
  const std::string too_many =
      "This payment would need more than 512 coins (inputs), the most one transaction may spend. Your balance is "
      "spread over many small outputs, such as mining rewards. Send a smaller amount first, or send several payments "
      "in parts.";
  // The funds check comes before the input limit: 514 would also need too many inputs, but is
  // reported as insufficient funds. The overflow must be caught before the sum wraps to 0, which
  // would read as a payment of nothing.
  const std::vector<Case> cases = {
      {"513 needed", 512, 1, too_many},
      {"514 needed", 513, 1, "insufficient funds: have 0.00000513 TAVRO, need 0.00000514 TAVRO"},
      {"nothing", 0, 0, "no inputs selected"},
      {"overflow", UINT64_MAX, 1, "amount overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = wallet().create_payment(stranger_, c.amount, c.fee, {});
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(tx.error().message(), c.error);
  }
  // 512 inputs is the most, and it builds.
  auto most = wallet().create_payment(stranger_, 511, 1, {});
  ASSERT_TRUE(most.has_value()) << most.error().report();
  EXPECT_EQ(most->inputs.size(), 512u);
}

TEST_F(PaymentTest, EqualValuesCompeteForTheLastPlace) {
  for (int i = 0; i < 511; ++i) add(1, 10);
  add(2, 1);  // position 511
  add(3, 1);  // position 512: loses to the earlier equal
  add(4, 1);
  // 511 outputs of 10 give 5110, so one of the three outputs of 1 must take the 512th and last
  // place.
  auto tx = wallet().create_payment(stranger_, 5111, 0, {});
  ASSERT_TRUE(tx.has_value()) << tx.error().report();
  const auto pos = spent_positions(*tx);
  ASSERT_EQ(pos.size(), 512u);
  EXPECT_EQ(pos.back(), 511u);
}

TEST_F(PaymentTest, ABadScalarEndsTheBuild) {
  add(1, 10);
  // The value of 10 covers the 2 needed, so selection succeeds and the unreadable key offset ends
  // the build.
  db().outputs[0].key_offset_hex = "zz";
  auto tx = wallet().create_payment(stranger_, 1, 1, {});
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().message(), "bad scalar hex");
}

}  // namespace
}  // namespace quintaros::wallet
