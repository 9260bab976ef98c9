#include "node/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "node/node_fixture.h"
#include "support/mining.h"
#include "types/bytes.h"
#include "types/json_writer.h"

namespace quintaros::node {
namespace {

using ledger::tx::Transaction;
using test_support::NodeFixture;
using testing::Wallet;

constexpr auto kDevnet = types::NetworkId::Devnet;
constexpr uint64_t kFee = 1'000'000;

// The coinbase output of the block at `height`.
const crypto::Output& coinbase_at(const consensus::Chain& chain, uint64_t height) {
  const auto& b = chain.blocks().at(height - chain.base_height());
  for (const auto& o : b.body.outputs)
    if (o.features == crypto::OutputFeature::Coinbase) return o;
  ADD_FAILURE() << "no coinbase at " << height;
  return b.body.outputs.front();
}

Transaction spend(NodeFixture& f, const crypto::Output& coin, uint64_t amount = 1'000, uint64_t fee = kFee) {
  return testing::pay(f.wallet, coin, Wallet::from_byte(9).address, amount, fee, kDevnet);
}

// Both stages and the insertion, as "submit_tx" runs them: the txid and whether it was
// newly pooled, or the refusal.
struct Answer {
  std::string text;  // refusal, or "pending" / "added" / "present"
  bool operator==(const Answer&) const = default;
};
Answer submit(NodeFixture& f, const Transaction& tx, SharedStatelessCache& cache) {
  auto first = admit_tx(*f.node, tx, cache);
  if (!first) return {first.error()};
  if (std::holds_alternative<InMempool>(*first)) return {"pending"};
  NodeLock lock(*f.node);
  if (auto second = finish_admission(f.inner(), tx, std::get<CheckedTx>(*first)); !second) return {second.error()};
  auto done = submit_checked_tx(f.inner(), tx);
  if (!done) return {done.error()};
  EXPECT_EQ(done->txid, tx.txid().to_string());
  return {done->added ? "added" : "present"};
}

// A transaction without inputs and kernels whose one output commitment is `n`: enough
// for the pool, which checks nothing.
Transaction filler(uint32_t n) {
  Transaction t;
  crypto::Output o;
  for (int i = 0; i < 4; ++i) o.commit.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  o.commit.bytes[31] = 0xee;
  t.outputs.push_back(o);
  return t;
}

// Past the binding and relay-floor forks, so every rule is in force.
TEST(Admission, EachRefusalInTurnOnOneChain) {
  NodeFixture f(45);
  SharedStatelessCache cache;
  const consensus::Chain& chain = f.inner().chain;
  const auto missing = testing::mine_next(chain, f.wallet.address, {}, 0, 2);  // never applied

  Transaction coinbase_kernel = spend(f, coinbase_at(chain, 3));
  coinbase_kernel.kernels.front().feature = crypto::KernelFeature::Coinbase;
  Transaction bad_proof = spend(f, coinbase_at(chain, 4));
  bad_proof.outputs.front().range_proof.bytes[100] ^= 1;
  Transaction bad_sig = spend(f, coinbase_at(chain, 5));
  bad_sig.inputs.front().sig.s[0] ^= 1;
  const Transaction first = spend(f, coinbase_at(chain, 1));

  const std::string missing_commit = types::to_hex(missing.body.outputs.front().commit.bytes);
  struct Step {
    const char* what;
    std::function<Transaction()> tx;
    std::string answer;
  };
  const Step steps[] = {
      {"coinbase kernel", [&] { return coinbase_kernel; }, "coinbase transactions are not relayed"},
      {"stateless failure", [&] { return bad_proof; }, "invalid range proof"},
      {"cached failure", [&] { return bad_proof; }, "transaction failed verification before"},
      {"relay fee", [&] { return spend(f, coinbase_at(chain, 6), 1'000, 5'000); },
       "fee too low: this transaction pays 5000 darks and needs at least 100000 (2 outputs)"},
      {"signature", [&] { return bad_sig; }, "invalid input signature"},
      {"unknown input", [&] { return spend(f, missing.body.outputs.front()); },
       "ledger: input " + missing_commit + " does not exist in the UTXO set"},
      {"immature coinbase", [&] { return spend(f, coinbase_at(chain, 40)); },
       "ledger: immature coinbase: created at 40, spend attempted at 45"},
      {"accepted", [&] { return first; }, "added"},
      {"already pending", [&] { return first; }, "pending"},
      {"conflicting spend", [&] { return spend(f, coinbase_at(chain, 1), 2'000); },
       "another pending transaction already spends one of these inputs"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(submit(f, step.tx(), cache), Answer{step.answer});
  }
  // One verdict per transaction that reached the stateless checks (the bad proof once);
  // the coinbase and relay-fee refusals come before the cache.
  EXPECT_EQ(cache.cache.size(), 6u);
  EXPECT_EQ(f.inner().mempool.size(), 1u);
  EXPECT_TRUE(f.inner().stem_embargo.empty());  // no session: nothing is stemmed

  // A transaction already pooled costs only its txid, even with a false verdict cached.
  {
    types::Bytes json;
    types::append_json(json, first);
    std::lock_guard lock(cache.lock);
    cache.cache.store(stateless_cache_key("quintaros:devnet:v8", true, json), false);
  }
  EXPECT_EQ(submit(f, first, cache), Answer{"pending"});
  {
    NodeLock lock(*f.node);
    auto again = submit_checked_tx(f.inner(), first);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->added);  // nothing relayed a second time
  }

  // A full pool: 10,000 entries.
  {
    NodeLock lock(*f.node);
    for (uint32_t n = 1; f.inner().mempool.size() < 10'000; ++n)
      f.inner().mempool.insert_checked(filler(n), f.inner().now());
  }
  EXPECT_EQ(submit(f, spend(f, coinbase_at(chain, 2)), cache), Answer{"this node's mempool is full; try again shortly"});
}

TEST(Admission, SecondStageSeesTheChainMoveBetweenStages) {
  NodeFixture f(45);
  const consensus::Chain& chain = f.inner().chain;
  const Transaction tx = spend(f, coinbase_at(chain, 7));
  auto first = admit_tx(*f.node, tx);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<CheckedTx>(*first));
  const auto& checked = std::get<CheckedTx>(*first);
  EXPECT_TRUE(checked.binding);
  ASSERT_EQ(checked.input_keys.size(), tx.inputs.size());

  struct Case {
    const char* what;
    std::function<void(CheckedTx&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"as checked", [](CheckedTx&) {}, ""},
      {"a key that no longer matches", [](CheckedTx& c) { c.input_keys[0][0] ^= 1; }, "ledger: invalid input signature"},
      {"a key short", [](CheckedTx& c) { c.input_keys.clear(); }, "ledger: invalid input signature"},
      {"bindings never verified", [](CheckedTx& c) { c.binding = false; }, "ledger: invalid input key signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CheckedTx changed = checked;
    c.change(changed);
    NodeLock lock(*f.node);
    auto r = finish_admission(f.inner(), tx, changed);
    EXPECT_EQ(r ? std::string() : r.error(), c.text);
  }

  // A block spends the input between the stages.
  {
    NodeLock lock(*f.node);
    testing::mine_and_apply(f.inner().chain, f.wallet.address, {tx}, 0, 2);
    auto r = finish_admission(f.inner(), tx, checked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ledger: input " + types::to_hex(tx.inputs[0].commit.bytes) + " does not exist in the UTXO set");
    EXPECT_FALSE(mempool_entry_still_ok(f.inner().chain, tx));
  }
}

// Below the binding fork a transaction without its binding fields is admitted; its
// fully bound twin (same legacy txid) then replaces it.
TEST(Admission, BoundTransactionReplacesItsUnboundTwin) {
  NodeFixture f(15);
  const Transaction bound = spend(f, coinbase_at(f.inner().chain, 2));
  ASSERT_TRUE(bound.has_full_binding());
  Transaction unbound = bound;
  for (auto& in : unbound.inputs) in.input_key.reset(), in.key_sig.reset();
  for (auto& k : unbound.kernels) k.stealth_excess.reset(), k.stealth_sig.reset();
  unbound.stealth_offset.reset();
  ASSERT_EQ(unbound.legacy_txid(), bound.legacy_txid());

  SharedStatelessCache cache;
  EXPECT_EQ(submit(f, unbound, cache), Answer{"added"});
  EXPECT_EQ(submit(f, bound, cache), Answer{"added"});
  NodeLock lock(*f.node);
  EXPECT_EQ(f.inner().mempool.size(), 1u);
  EXPECT_TRUE(f.inner().mempool.contains(bound.txid().to_string()));
  EXPECT_FALSE(f.inner().mempool.contains(unbound.txid().to_string()));
}

// Both may pass the first stage; the lock lets only one insertion add it, so it is
// handed to the relay once.
TEST(Admission, SameTransactionSubmittedTwiceAtOnceIsAddedOnce) {
  NodeFixture f(45);
  const Transaction tx = spend(f, coinbase_at(f.inner().chain, 8));
  SharedStatelessCache cache;
  std::atomic<int> added{0}, present{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      const auto a = submit(f, tx, cache);
      if (a.text == "added") ++added;
      if (a.text == "present" || a.text == "pending") ++present;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(present.load(), 3);
}

// The relay policy is reported before the pool is consulted.
TEST(Admission, FeeRefusalComesBeforeAlreadyPending) {
  NodeFixture f(45);
  const Transaction cheap = spend(f, coinbase_at(f.inner().chain, 9), 1'000, 5'000);
  {
    NodeLock lock(*f.node);
    ASSERT_EQ(f.inner().mempool.insert_checked(cheap, f.inner().now()), consensus::InsertOutcome::Added);
  }
  auto r = admit_tx(*f.node, cheap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fee too low: this transaction pays 5000 darks and needs at least 100000 (2 outputs)");
}

TEST(StatelessCache, KeyIsSha256OverTheTaggedText) {
  // Computed apart from this code: sha256("quintaros:stateless-verdict:v1" || 19 as u64
  // LE || "quintaros:devnet:v8" || 0x01 || "{}").
  EXPECT_EQ(types::to_hex(stateless_cache_key("quintaros:devnet:v8", true, types::as_bytes(std::string_view("{}")))),
            "99a82e49aa07439b83b3413ced5d48758140cb27d3879cc919257b089b8e86e9");

  const types::Bytes32 base = stateless_cache_key("quintaros:devnet:v8", true, types::as_bytes(std::string_view("{\"a\":1}")));
  EXPECT_NE(base, stateless_cache_key("quintaros:testnet:v8", true, types::as_bytes(std::string_view("{\"a\":1}"))));
  EXPECT_NE(base, stateless_cache_key("quintaros:devnet:v8", false, types::as_bytes(std::string_view("{\"a\":1}"))));
  EXPECT_NE(base, stateless_cache_key("quintaros:devnet:v8", true, types::as_bytes(std::string_view("{\"a\":2}"))));
}

TEST(StatelessCache, FirstInFirstOutBeyondItsBound) {
  StatelessCache cache;
  const auto key = [](uint32_t n) {
    types::Bytes32 k{};
    for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i) + 8] = static_cast<uint8_t>(n >> (8 * i));
    return k;
  };
  for (uint32_t n = 0; n < StatelessCache::kCapacity; ++n) cache.store(key(n), n % 2 == 0);
  // Storing a key again changes its verdict but not its place.
  cache.store(key(0), false);
  EXPECT_EQ(cache.size(), StatelessCache::kCapacity);
  EXPECT_EQ(cache.find(key(0)), false);

  cache.store(key(StatelessCache::kCapacity), true);
  EXPECT_EQ(cache.size(), StatelessCache::kCapacity);
  EXPECT_EQ(cache.find(key(0)), std::nullopt);
  EXPECT_EQ(cache.find(key(1)), false);
  EXPECT_EQ(cache.find(key(2)), true);
  EXPECT_EQ(cache.find(key(StatelessCache::kCapacity)), true);
}

}  // namespace
}  // namespace quintaros::node
