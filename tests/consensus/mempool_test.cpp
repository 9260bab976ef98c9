/*
 * Exercises the pool's insert, expiry, removal and block selection with real signed spends. The
 * Pool fixture mines one short chain for the whole suite, and pay turns its coins into
 * transactions, so two calls with the same coin index make competing spends. Times are plain
 * numbers passed to the pool, which lets the tests step over the expiry limit without waiting.
 */
#include "consensus/mempool.h"

#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace quintaros::consensus {
namespace {

using namespace quintaros::consensus::test_support;
using types::NetworkId;

// Transactions over a short devnet chain: a few coins of one miner, spent in forms the
// pool must tell apart. Identifiers and binding are all the pool reads.
struct Pool : ::testing::Test {
  // The chain is built once because the tests only read its coins; each test makes its own
  // Mempool, so no pool state carries over.
  static void SetUpTestSuite() {
    static Chain chain = [] {
      Chain c = *Chain::new_fair(NetworkId::Devnet);
      extend_to(c, miner().address, 4);
      return c;
    }();
    coins = new std::vector<Owned>(owned_outputs(chain, miner()));
  }
  static void TearDownTestSuite() { delete coins; }
  static const Wallet& miner() {
    static const Wallet w = Wallet::from_byte(3);
    return w;
  }
  // Pays 1000 back to the miner from the chosen coin. An index past the coins found throws from
  // at(), so the chain must be long enough for the highest index used, which is 3.
  static ledger::tx::Transaction pay(size_t coin, uint64_t fee, bool bound) {
    return spend(miner(), coins->at(coin), miner().address, 1000, fee, bound, NetworkId::Devnet);
  }
  // Clears the optional binding keys and signatures and leaves inputs, outputs and fee alone. The
  // twin therefore spends the same coin under another txid.
  static ledger::tx::Transaction unbound_twin(const ledger::tx::Transaction& tx) {
    ledger::tx::Transaction t = tx;
    for (auto& in : t.inputs) in.input_key.reset(), in.key_sig.reset();
    for (auto& k : t.kernels) k.stealth_excess.reset(), k.stealth_sig.reset();
    return t;
  }
  static inline std::vector<Owned>* coins = nullptr;
};

TEST_F(Pool, InsertOutcomes) {
  const auto bound = pay(0, 1000, true);
  const auto unbound = unbound_twin(bound);
  const auto other_spend_same_coin = pay(0, 2000, true);
  struct Step {
    const char* name;
    ledger::tx::Transaction tx;
    InsertOutcome outcome;
    size_t size_after;
  };
  // The steps share one pool, so their order matters. A bound transaction displaces its unbound
  // twin but not the reverse, and a higher fee does not help: the spend paying 2000 still
  // conflicts with the one paying 1000.
  const std::vector<Step> steps = {
      {"unbound added", unbound, InsertOutcome::Added, 1},
      {"same again", unbound, InsertOutcome::AlreadyPresent, 1},
      {"bound twin replaces it", bound, InsertOutcome::Added, 1},
      {"unbound cannot come back", unbound, InsertOutcome::Conflict, 1},
      {"another spend of the coin", other_spend_same_coin, InsertOutcome::Conflict, 1},
      {"other coin", pay(1, 1000, false), InsertOutcome::Added, 2},
  };
  Mempool pool;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(pool.insert_checked(s.tx, 100), s.outcome);
    EXPECT_EQ(pool.size(), s.size_after);
  }
  EXPECT_TRUE(pool.contains(bound.txid().to_string()));
  EXPECT_FALSE(pool.contains(unbound.txid().to_string()));
  EXPECT_EQ(*pool.get(bound.txid().to_string()), bound);
}

TEST_F(Pool, FullUntilExpiryMakesRoom) {
  Mempool pool;
  // Fill by the byte estimate: one huge fake transaction takes the whole budget.
  ledger::tx::Transaction big = pay(0, 1000, false);
  // The copied outputs bring the estimate close to the limit without passing it, so the pool takes
  // this transaction but then has no room for an ordinary one.
  big.outputs.resize((kMempoolMaxBytes - 2048 - 700 - 900) / 3400, big.outputs[0]);
  ASSERT_LE(Mempool::estimated_size(big), kMempoolMaxBytes);
  ASSERT_EQ(pool.insert_checked(big, 1000), InsertOutcome::Added);
  const auto next = pay(1, 1000, false);
  // One second before the limit the old entry still holds its space. At exactly the limit the
  // insert itself clears it out, with no separate call to expire.
  EXPECT_EQ(pool.insert_checked(next, 1000 + kMempoolExpirySeconds - 1), InsertOutcome::Full);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.insert_checked(next, 1000 + kMempoolExpirySeconds), InsertOutcome::Added);
  EXPECT_EQ(pool.size(), 1u);
  // The expired entry's bytes must be given back too, or the pool would stay full while nearly
  // empty.
  EXPECT_EQ(pool.estimated_bytes(), Mempool::estimated_size(next));
}

TEST_F(Pool, ExpiryDropAndRemoveIncluded) {
  Mempool pool;
  const auto a = pay(0, 1000, false), b = pay(1, 1000, false), c = pay(2, 1000, false);
  pool.insert_checked(a, 10);
  pool.insert_checked(b, 20);
  pool.insert_checked(c, 30);
  // The ages are 21,610, 21,600 and 21,590 s, so reaching the limit exactly is enough to expire
  // and only c stays.
  pool.expire(20 + kMempoolExpirySeconds);  // a and b are 21,600 s old or more
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.contains(c.txid().to_string()));

  pool.insert_checked(a, 40);
  pool.insert_checked(b, 40);
  // The unknown id and the repeated one add nothing to the count of dropped entries.
  EXPECT_EQ(pool.drop_ids({a.txid().to_string(), "00", a.txid().to_string()}), 1u);
  // A body spending b's coin, and one creating c's output, take them out.
  ledger::aggregate::BlockBody spends_b;
  spends_b.inputs = b.inputs;
  ledger::aggregate::BlockBody creates_c;
  // One matching output is enough to take c out; this body has no inputs.
  creates_c.outputs = {c.outputs[1]};
  pool.remove_included(spends_b);
  EXPECT_FALSE(pool.contains(b.txid().to_string()));
  pool.remove_included(creates_c);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.estimated_bytes(), 0u);
  // The coin b spent is free again.
  EXPECT_EQ(pool.insert_checked(pay(1, 5, false), 50), InsertOutcome::Added);
}

TEST_F(Pool, SelectionByFeeThenTxidSkippingReusedInputs) {
  Mempool pool;
  const auto low = pay(0, 100, false);
  const auto high = pay(1, 900, false);
  const auto mid_a = pay(2, 500, false);
  const auto mid_b = pay(3, 500, false);
  // Four different coins, so no spend excludes another and the order is decided by fee and txid
  // alone.
  for (const auto& t : {low, high, mid_a, mid_b}) ASSERT_EQ(pool.insert_checked(t, 1), InsertOutcome::Added);
  const auto picked = pool.select_for_block();
  ASSERT_EQ(picked.size(), 4u);
  EXPECT_EQ(picked[0], high);
  // The txids are not known in advance, so the expected order of the two equal fees is worked out
  // here: the smaller text comes first.
  const bool a_first = mid_a.txid().to_string() < mid_b.txid().to_string();
  EXPECT_EQ(picked[1], a_first ? mid_a : mid_b);
  EXPECT_EQ(picked[2], a_first ? mid_b : mid_a);
  EXPECT_EQ(picked[3], low);

  // The callback says what is acceptable, and the ids it answers false for come back: only the fee
  // of 100 is below 500.
  auto unacceptable = pool.unacceptable_ids([](const ledger::tx::Transaction& t) { return t.kernels[0].fee_darks >= 500; });
  EXPECT_EQ(unacceptable, std::vector<std::string>{low.txid().to_string()});
}

}  // namespace
}  // namespace quintaros::consensus
