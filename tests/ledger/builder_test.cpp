/*
 * Checks the payment builder by recomputing balances, keys and signatures from the finished
 * transaction, and by mining its results. Most tests use three fixed coins that are on no chain,
 * or made-up inputs that fail before any signing matters. The last test needs a real chain,
 * because there the ledger must accept each payment at heights around its forks.
 */
#include "ledger/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_fixture.h"
#include "crypto/generators.h"
#include "crypto/random.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"

namespace quintaros::ledger::builder {
namespace {

using crypto::Point;
using crypto::Scalar;
using testing::ChainFixture;
using testing::Coin;
using testing::kDevnetTag;

Spendable spendable(const Coin& c) { return {c.output.commit, c.blind, c.one_time_secret, c.value}; }

// Keeps the order of the coins, which the payment test relies on when it compares inputs by index.
std::vector<Spendable> spendables(const std::vector<Coin>& coins) {
  std::vector<Spendable> out;
  for (const Coin& c : coins) out.push_back(spendable(c));
  return out;
}

// Fills the seed with one repeated byte, so the same argument gives the same wallet on every run.
crypto::WalletKeys keys_of(uint8_t b) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  return crypto::WalletKeys::from_seed(seed);
}

// ASSERT macros need a void function, so a bad encoding is recorded with EXPECT and the identity
// is returned to let the caller go on.
Point point(const types::Bytes32& b) {
  auto p = Point::decode(b);
  EXPECT_TRUE(p.has_value());
  return p.value_or(Point::identity());
}

// An unexpected success becomes "built", so a row that should fail shows a readable mismatch
// instead of reading a missing error.
std::string error_text(const std::expected<tx::Transaction, BuildError>& r) {
  return r ? "built" : r.error().to_string();
}

// Coins that were never mined: the builder does not look at a ledger.
const std::vector<Coin>& loose_coins() {
  static const std::vector<Coin> coins = [] {
    ChainFixture f;
    std::vector<Coin> made;
    f.coinbase_tx(1, 1000, false, &made);
    f.coinbase_tx(2, 2000, false, &made);
    f.coinbase_tx(3, 3000, false, &made);
    return made;
  }();
  return coins;
}

// One payment to build. The coins field is how many of the loose coins to spend, counted from the
// first; the change is worked out in the test.
struct PaymentRow {
  std::string name;
  size_t coins;
  uint64_t amount, fee;
  size_t memo_bytes;
};

// What the node's checks rely on, recomputed from the built transaction's public parts.
TEST(BuildPayment, BalancesAmountsAndKeys) {
  // The three-input row has 1000 + 2000 + 3000 = 6000 in and 6000 - 2500 - 1000 = 2500 back. The
  // row with change of 0 has 3000 - 2900 - 100 = 0.
  const std::vector<PaymentRow> rows = {
      {"one input", 1, 400, 100, 5},
      {"three inputs, change back", 3, 2500, 1000, 0},
      {"exactly the inputs: change of 0", 2, 2900, 100, 0},
      {"amount 0 with a fee", 1, 0, 10, 0},
      {"long memo", 1, 1, 1, 100},
  };
  const auto payee = keys_of(3);
  ChainFixture f;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Coin> coins(loose_coins().begin(), loose_coins().begin() + static_cast<std::ptrdiff_t>(row.coins));
    uint64_t sum_in = 0;
    for (const Coin& c : coins) sum_in += c.value;
    types::Bytes memo(row.memo_bytes);
    // The letters cycle, so the cut made in the 100-byte memo can be checked against a known
    // prefix.
    for (size_t i = 0; i < memo.size(); ++i) memo[i] = static_cast<uint8_t>('a' + i % 26);

    auto built = build_payment(spendables(coins), payee.address(), row.amount, row.fee, memo, f.wallet.address(), kDevnetTag);
    ASSERT_TRUE(built) << built.error().to_string();
    const tx::Transaction& t = *built;

    EXPECT_EQ(t.version, 2u);
    ASSERT_EQ(t.inputs.size(), coins.size());
    for (size_t i = 0; i < coins.size(); ++i) {
      // Inputs must come out in the order the coins went in, since each signature is checked under
      // the key of the coin at the same index.
      EXPECT_EQ(t.inputs[i].commit, coins[i].output.commit);
      EXPECT_TRUE(tx::Transaction::verify_input_signature(t.inputs[i], coins[i].output.output_pk));
      EXPECT_TRUE(tx::Transaction::verify_input_key(t.inputs[i], coins[i].output.output_pk));
    }
    // A change of 0 still gets its own output, so the count is two in every row.
    ASSERT_EQ(t.outputs.size(), 2u);
    ASSERT_EQ(t.kernels.size(), 1u);
    const crypto::TxKernel& k = t.kernels[0];
    EXPECT_EQ(k.feature, crypto::KernelFeature::Plain);
    EXPECT_EQ(k.fee_darks, row.fee);
    EXPECT_EQ(k.reward_darks, 0u);
    EXPECT_EQ(k.lock_height, 0u);
    EXPECT_TRUE(k.verify_signature());
    ASSERT_TRUE(k.verified_stealth_excess());
    ASSERT_TRUE(t.stealth_offset.has_value());
    // Without a kernel offset, the amount equation below needs no offset term.
    EXPECT_FALSE(t.kernel_offset.has_value());

    // Σ outputs − Σ inputs = E − fee·B
    Point amounts;
    // The values leave only minus the fee on B: for three inputs, 2500 + 2500 - 6000 = -1000. The
    // rest of the sum must be exactly the kernel's excess.
    for (const auto& o : t.outputs) amounts += point(o.commit.bytes);
    for (const auto& in : t.inputs) amounts -= point(in.commit.bytes);
    EXPECT_TRUE(amounts == point(k.excess.bytes) - crypto::mul_base(Scalar::from_u64(row.fee)));
    // Σ input keys − Σ ephemeral keys − o·B = S
    Point keys;
    for (const auto& in : t.inputs) keys += point(*in.input_key);
    for (const auto& o : t.outputs) keys -= point(o.ephemeral_pk);
    // The offset must be a canonical scalar before it can be used to check the key balance.
    const auto o = Scalar::from_canonical(std::span<const uint8_t, 32>(*t.stealth_offset));
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(keys - crypto::mul_base(*o) == point(*k.stealth_excess));

    // The payment first, to the payee with the memo's first 64 bytes; the change second.
    auto paid = crypto::stealth::scan_output(payee.scan_secret(), payee.address().spend_public, t.outputs[0]);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->value, row.amount);
    const size_t kept = std::min<size_t>(memo.size(), crypto::stealth::kMemoBytes);
    EXPECT_EQ(paid->memo, std::string(memo.begin(), memo.begin() + static_cast<std::ptrdiff_t>(kept)));
    auto change = crypto::stealth::scan_output(f.wallet.scan_secret(), f.wallet.address().spend_public, t.outputs[1]);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->value, sum_in - row.amount - row.fee);
    EXPECT_EQ(change->memo, "");
    for (const auto& out : t.outputs) EXPECT_EQ(out.features, crypto::OutputFeature::Plain);

    // The same transaction must pass under both binding states. The error is read only on failure,
    // because the streamed message is not evaluated when the check succeeds.
    for (bool binding : {false, true}) {
      auto r = t.verify_stateless_rules(testing::devnet_context(), binding);
      EXPECT_TRUE(r) << binding << ": " << tx::to_string(r.error());
    }
  }
}

// Several rows carry more than one fault, so the expected text also fixes which check comes first:
// input count, then overflow, then funds, then outputs.
TEST(BuildPayment, ErrorsInOrder) {
  const auto payee = keys_of(3).address();
  const auto change = keys_of(4).address();
  crypto::Address no_point;
  no_point.scan_public.fill(0xff);
  no_point.spend_public.fill(0xff);
  const uint64_t max = UINT64_MAX;

  // Writes the index into two commitment bytes, since one byte would repeat after 256 inputs and
  // the 512 and 513 rows need distinct ones.
  auto fake = [](size_t n, uint64_t value) {
    std::vector<Spendable> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i].commitment.bytes[0] = static_cast<uint8_t>(i);
      v[i].commitment.bytes[1] = static_cast<uint8_t>(i >> 8);
      v[i].value = value;
    }
    return v;
  };
  std::vector<Spendable> real = spendables(loose_coins());  // 1000 + 2000 + 3000
  std::vector<Spendable> twice = {real[0], real[1], real[0]};

  struct Row {
    std::string name;
    std::vector<Spendable> inputs;
    crypto::Address to, back;
    uint64_t amount, fee;
    std::string error;
  };
  // The 512 and 513 rows differ only in count, which pins the limit at 512. In the short row two
  // inputs of 3 give 6, while amount 6 + fee 1 needs 7.
  const std::vector<Row> rows = {
      {"no inputs before anything else", {}, no_point, no_point, max, 1, "no inputs selected"},
      {"513 inputs before an overflow", fake(513, 1), no_point, no_point, max, 1, "too many inputs"},
      {"512 inputs pass the count", fake(512, 1), no_point, no_point, max, 1, "amount overflow"},
      {"amount + fee past 64 bits", fake(1, max), payee, change, max, 1, "amount overflow"},
      {"inputs' sum past 64 bits", fake(2, max), payee, change, 1, 1, "amount overflow"},
      {"short by one before the outputs", fake(2, 3), no_point, no_point, 6, 1,
       "insufficient funds: have 6 darks, need 7"},
      {"fee alone short", fake(1, 5), payee, change, 0, 6, "insufficient funds: have 5 darks, need 6"},
      {"recipient keys are no points", real, no_point, change, 1, 1, "could not build output"},
      {"change keys are no points", real, payee, no_point, 1, 1, "could not build output"},
      {"a coin given twice", twice, payee, change, 1, 1, "duplicate input within transaction"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = build_payment(row.inputs, row.to, row.amount, row.fee, {}, row.back, kDevnetTag);
    EXPECT_EQ(error_text(r), row.error);
  }

  // Compares error values as well as text, so the amounts (have 5, need 4 + 2 = 6) and the wrapped
  // transaction error are checked as data.
  auto short_by = build_payment(fake(1, 5), payee, 4, 2, {}, change, kDevnetTag);
  ASSERT_FALSE(short_by);
  EXPECT_EQ(short_by.error(), BuildError::insufficient_funds(5, 6));
  auto twice_r = build_payment(twice, payee, 1, 1, {}, change, kDevnetTag);
  ASSERT_FALSE(twice_r);
  EXPECT_EQ(twice_r.error(), BuildError::tx(tx::TxError::DuplicateInput));
}

// The coins hold 6000 against a need of 2 and both addresses are valid, so the failing random
// source is what stops the build.
TEST(BuildPayment, RandomSourceFailureIsAnOutputFailure) {
  const auto inputs = spendables(loose_coins());  // made before the source fails
  const crypto::ScopedRandomFailure failing;
  auto r = build_payment(inputs, keys_of(3).address(), 1, 1, {}, keys_of(4).address(), kDevnetTag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BuildError(BuildErrorKind::OutputFailed));
}

// What it builds is mined on both sides of the binding fork (20) and the v3 fork (40):
// the stateless rules at that height, the checks against the ledger, the block.
TEST(BuildPayment, PassesTheLedgerAcrossForks) {
  ChainFixture f;
  const auto payee = keys_of(3);
  // Heights must rise, because all rounds extend the same chain. Each pair is the last block
  // before a fork and the first one at it.
  for (uint64_t h : {19u, 20u, 39u, 40u}) {
    SCOPED_TRACE(h);
    // Stops one block short, so the payment goes into block h itself.
    f.mine_to(h - 1);
    std::vector<Coin> coins = {f.mature_coin(h)};
    // The later rounds spend two coins, so the second call has to give a different coin or the
    // build would fail as a duplicate.
    if (h >= 39) coins.push_back(f.mature_coin(h));
    auto t = build_payment(spendables(coins), payee.address(), 123'456, 10'000, types::as_bytes("for the fork"),
                           f.wallet.address(), kDevnetTag);
    ASSERT_TRUE(t) << t.error().to_string();
    // The binding flag follows the ledger's own fork height, so the stateless check uses the rule
    // in force at h.
    auto stateless = t->verify_stateless_rules(testing::devnet_context(), h >= f.ledger.binding_fork_height);
    EXPECT_TRUE(stateless) << tx::to_string(stateless.error());
    // Has to run before mining, which removes the spent coins from the ledger.
    auto state = f.ledger.check_tx_state(*t, h);
    EXPECT_TRUE(state) << state.error().to_string();
    const size_t before = f.ledger.utxos.size();
    f.mine({*t});
    EXPECT_EQ(f.ledger.height, h);
    // The block adds one coinbase output and two payment outputs and removes the inputs: a net
    // gain of 2 with one coin, 1 with two.
    EXPECT_EQ(f.ledger.utxos.size(), before + 1 + 2 - coins.size());
    for (const auto& o : t->outputs) EXPECT_TRUE(f.ledger.utxos.contains(o.commit.bytes));
  }
}

}  // namespace
}  // namespace quintaros::ledger::builder
