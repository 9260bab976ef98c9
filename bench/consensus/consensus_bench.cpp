// Block application and template building on a devnet chain whose first 60 coinbase
// outputs have matured; the chain is mined once, outside every timed loop.
#include <benchmark/benchmark.h>

#include "../../tests/support/mining.h"
#include "consensus/chain.h"
#include "consensus/mempool.h"
#include "types/fatal.h"

namespace {

using namespace quintaros;
using namespace quintaros::consensus;
using quintaros::testing::solve;
using quintaros::testing::time_at;
using types::NetworkId;

// Times two consensus steps, applying a solved block and building a block template, on one shared
// chain. The first call to the setup accessor mines that chain and prepares a pool of spends; both
// benchmarks call it before their timed loops and then only read it. A refused template or block
// ends the run, so no figure is reported for work that failed.
const quintaros::testing::Wallet& wallet() {
  static const auto w = quintaros::testing::Wallet::from_byte(5);
  return w;
}
const crypto::WalletKeys& keys() { return wallet().keys; }

// A bound two-output spend of one of our coinbase outputs.
ledger::tx::Transaction spend(const crypto::Output& coin) {
  return quintaros::testing::pay(wallet(), coin, wallet().address, 1000, 200'000, NetworkId::Devnet);
}

struct Setup {
  Chain chain = *Chain::new_fair(NetworkId::Devnet);
  std::vector<ledger::tx::Transaction> pool;
  Setup() {
    // Must precede the loop below, which spends coinbase outputs of blocks 0 to 49: the ten
    // further blocks give the later ones depth.
    quintaros::testing::extend_to(chain, wallet().address, 60);
    for (uint64_t h = 0; h < 50; ++h) {
      for (const auto& o : chain.blocks()[h].body.outputs) {
        if (o.features == crypto::OutputFeature::Coinbase) pool.push_back(spend(o));
      }
    }
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void BM_ApplyBlockInner(benchmark::State& state) {
  const Setup& s = setup();
  const size_t n = static_cast<size_t>(state.range(0));
  // Takes the first n spends. n must not exceed the pool size, since the iterator range is not
  // checked; the registered values are 1 and 50.
  std::vector<ledger::tx::Transaction> txs(s.pool.begin(), s.pool.begin() + static_cast<std::ptrdiff_t>(n));
  auto t = s.chain.build_template(keys().address(), txs, time_at(60));
  if (!t) types::fatal("benchmark template refused");
  Block block = t->block;
  // Solved once, outside the loop, so the search for a proof of work is not part of the
  // measurement.
  solve(block.header);
  for (auto _ : state) {
    // Applying changes the chain and consumes the block, so each iteration needs fresh copies.
    // Pausing the timer keeps the copying out of the figure.
    state.PauseTiming();
    Chain c = s.chain;
    Block b = block;
    state.ResumeTiming();
    auto r = c.apply_block_inner(std::move(b), time_at(60), std::nullopt);
    if (!r) types::fatal("benchmark block refused");
    benchmark::DoNotOptimize(c);
  }
  state.counters["txs"] = static_cast<double>(n);
}
BENCHMARK(BM_ApplyBlockInner)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_BuildTemplateFrom50PoolTxs(benchmark::State& state) {
  const Setup& s = setup();
  Mempool pool;
  for (const auto& tx : s.pool) pool.insert_checked(tx, time_at(59));
  for (auto _ : state) {
    // Selection from the pool is inside the timed region, so the figure covers choosing the
    // transactions as well as assembling the block.
    auto t = s.chain.build_template(keys().address(), pool.select_for_block(), time_at(60));
    if (!t) types::fatal("benchmark template refused");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BuildTemplateFrom50PoolTxs)->Unit(benchmark::kMillisecond);

}  // namespace
