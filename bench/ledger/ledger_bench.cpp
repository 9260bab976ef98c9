// Block application (its signatures and range proofs in batches; arg 2: workers) against
// the sum of the cryptographic checks it makes when checked item by item; and the UTXO root of a large set on one and on
// all cores.
#include <benchmark/benchmark.h>

#include <thread>

#include "crypto/rangeproof.h"
#include "ledger/ledger_state.h"
#include "ledger/utxo.h"

// The devnet fixture of the ledger tests makes the real transactions measured here.
#include "../../tests/ledger/chain_fixture.cpp"

namespace quintaros::ledger {
namespace {

using testing::ChainFixture;
using testing::devnet_context;

struct Workload {
  LedgerState ledger;
  BlockBody body;
  uint64_t height = 0;
};

// A chain past both forks with enough mature coins, and a body of `txs` bound
// one-input, two-output transactions.
const Workload& workload(size_t txs) {
  static std::map<size_t, Workload> cache;
  auto it = cache.find(txs);
  if (it != cache.end()) return it->second;
  ChainFixture f;
  f.mine_to(std::max<uint64_t>(45, txs + 12));
  std::vector<Transaction> list;
  for (size_t i = 0; i < txs; ++i) {
    const testing::Coin c = f.mature_coin(f.ledger.height + 1);
    list.push_back(f.spend_tx({c}, {c.value - 1000 - 5000, 5000}, {.kernel_offset = true, .fee = 1000}));
  }
  Workload w{f.ledger, f.next_body(list), f.ledger.height + 1};
  return cache.emplace(txs, std::move(w)).first->second;
}

void BM_ApplyBlock(benchmark::State& state) {
  const Workload& w = workload(static_cast<size_t>(state.range(0)));
  const unsigned workers = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    LedgerState L = w.ledger;
    state.ResumeTiming();
    auto r = L.apply_block(w.body, w.height, testing::kSubsidy, devnet_context(), workers);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(L);
  }
  state.counters["outputs"] = static_cast<double>(w.body.outputs.size());
  state.counters["time_per_output"] = benchmark::Counter(static_cast<double>(w.body.outputs.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyBlock)->Args({1, 1})->Args({100, 1})->Args({100, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

// The primitives apply_block calls for the same body, one after another: range proofs,
// sender, kernel, stealth, input and binding signatures, and the hashes behind them.
void BM_ApplyBlockPrimitives(benchmark::State& state) {
  const Workload& w = workload(static_cast<size_t>(state.range(0)));
  const BlockBody& b = w.body;
  for (auto _ : state) {
    bool ok = true;
    for (const auto& k : b.kernels) ok &= k.verify_signature() && k.verified_stealth_excess().has_value();
    for (const auto& o : b.outputs) {
      ok &= crypto::rangeproof::verify(o.range_proof.bytes, o.commit, devnet_context());
      ok &= o.verify_sender_sig();
    }
    for (const auto& in : b.inputs) {
      const UtxoEntry* e = w.ledger.utxos.get(in.commit.bytes);
      ok &= Transaction::verify_input_signature(in, e->output_pk) && Transaction::verify_input_key(in, e->output_pk);
    }
    if (!ok) state.SkipWithError("primitive check failed");
  }
  state.counters["time_per_output"] = benchmark::Counter(static_cast<double>(b.outputs.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyBlockPrimitives)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

const utxo::UtxoSet& big_set() {
  static const utxo::UtxoSet set = [] {
    utxo::UtxoSet s;
    crypto::Point p = crypto::Point::base();
    for (uint64_t i = 0; i < 100'000; ++i) {
      p += crypto::Point::base();
      s.insert(p.encode(), utxo::UtxoEntry{p.encode(), i, i % 7 == 0});
    }
    return s;
  }();
  return set;
}

// Arg: worker count (0 = all cores but one, as the node runs it).
void BM_UtxoRoot100k(benchmark::State& state) {
  const auto& set = big_set();
  const unsigned workers = state.range(0) == 0 ? utxo::default_root_workers() : static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(set.root_with(false, workers));
  state.counters["workers"] = workers;
}
BENCHMARK(BM_UtxoRoot100k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Leaves hashed afresh too (the other leaf version than the cache's).
void BM_UtxoRoot100kUncached(benchmark::State& state) {
  const auto& set = big_set();
  const unsigned workers = state.range(0) == 0 ? utxo::default_root_workers() : static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(set.root_with(true, workers));
  state.counters["workers"] = workers;
}
BENCHMARK(BM_UtxoRoot100kUncached)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quintaros::ledger
