// Admission of distinct two-input two-output payments into a node's mempool, with the
// stateless checks on one core and on every core (the second stage and the insertion
// stay serial under the node-state lock), beside one scan chunk built and written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../../tests/storage/chain_fixture.h"
#include "node/admission.h"
#include "node/rpc/records.h"
#include "node/rpc/scan_feed.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/fatal.h"

namespace {

using namespace quintaros;
using ledger::tx::Transaction;

// With these 260 blocks, the payments in Fixture spend coinbases 1 to 248 only, so every input is
// mature at the next height.
constexpr uint64_t kBlocks = 260;  // coinbases 1..249 are mature at height 260

// The store options and the node keep pointers to clock, so clock is declared before node: it
// exists first and is destroyed last.
struct Fixture {
  types::ManualClock clock{testing::time_at(kBlocks) + 60};
  node::NodeRef node;
  std::vector<Transaction> txs;

  Fixture() {
    const auto& chain = storage::test_support::devnet_chain(kBlocks);
    storage::StoreOptions o;
    o.env = &storage::Env::posix();
    o.clock = &clock;
    o.environment = &types::system_environment();
    node = std::make_shared<node::NodeState>(storage::ChainStore(o), chain);
    node->inner.clock = &clock;
    const auto wallet = testing::Wallet::from_byte(7);
    const auto to = testing::Wallet::from_byte(9).address;
    // Takes coinbases in pairs (1,2), (3,4) up to (247,248), since h + 1 must stay below 250: 124
    // payments. No coin is used twice, so all of them can wait in one mempool without conflicting.
    for (uint64_t h = 1; h + 1 < kBlocks - 10; h += 2) {
      std::vector<ledger::builder::Spendable> coins;
      for (uint64_t k = h; k < h + 2; ++k) {
        const auto& coin = chain.blocks()[k].body.outputs[0];
        auto mine = crypto::stealth::scan_output(wallet.keys.scan_secret(), wallet.address.spend_public, coin);
        if (!mine) types::fatal("bench: coin not the wallet's");
        coins.emplace_back(coin.commit, mine->blind, mine->one_time_secret(wallet.keys.spend_secret()), mine->value);
      }
      auto tx = ledger::builder::build_payment(coins, to, 1'000, 1'000'000, {}, wallet.address, "quintaros:devnet:v8");
      if (!tx) types::fatal("bench: " + tx.error().to_string());
      txs.push_back(std::move(*tx));
    }
  }
};

// Built on the first call and shared by both thread settings; BM_Admission calls it before its
// loop, so building the payments is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Workers draw indices from one shared counter, so each payment is admitted once whatever the
// thread count. With 124 payments, a worker that draws 124 or more stops.
void admit_all(Fixture& f, unsigned threads) {
  node::SharedStatelessCache cache;  // fresh: every transaction is checked
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < f.txs.size();) {
      auto first = node::admit_tx(*f.node, f.txs[i], cache);
      if (!first || !std::holds_alternative<node::CheckedTx>(*first)) types::fatal("bench: admission refused");
      // Taken only after admit_tx returns and released at the end of each pass, so the first stage
      // of other payments can overlap while changes to inner stay serial.
      node::NodeLock lock(*f.node);
      if (!node::finish_admission(f.node->inner, f.txs[i], std::get<node::CheckedTx>(*first)) ||
          !node::submit_checked_tx(f.node->inner, f.txs[i]))
        types::fatal("bench: second stage refused");
    }
  };
  // The calling thread is a worker too, so threads - 1 are spawned, none for 1. The joins must
  // come before the return because work refers to the local cache and counter.
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

void BM_Admission(benchmark::State& state) {
  Fixture& f = fixture();
  // hardware_concurrency may return 0 when the count is unknown; max turns that into one thread.
  const unsigned threads = state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : 1;
  for (auto _ : state) {
    admit_all(f, threads);
    state.PauseTiming();
    // Emptied so the next round can submit the same payments again. No lock is needed, as
    // admit_all has joined its workers.
    f.node->inner.mempool = consensus::Mempool{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.txs.size()));
  state.counters["threads"] = threads;
}
// Arg 1: one core; arg 0: every core.
BENCHMARK(BM_Admission)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 256 blocks of 20 outputs with 120-byte payloads and 2 inputs each; the size budget
// ends the chunk before the 256th block.
void BM_ScanChunk(benchmark::State& state) {
  std::deque<consensus::Block> stored(256);
  for (size_t i = 0; i < stored.size(); ++i) {
    auto& b = stored[i];
    b.header.height = i;
    b.body.outputs.resize(20);
    for (size_t j = 0; j < 20; ++j) {
      b.body.outputs[j].payload.assign(120, static_cast<uint8_t>(j));
      b.body.outputs[j].commit.bytes[0] = static_cast<uint8_t>(i);
    }
    b.body.inputs.resize(2);
  }
  size_t outputs = 0;
  for (auto _ : state) {
    const auto copy = node::copy_scan_blocks(stored, 0, 0, 256);
    const std::string line = node::rpc::write_rpc_res(node::rpc::ok(node::scan_chunk_json(copy), 1));
    benchmark::DoNotOptimize(line.data());
    // Counted from the chunk itself, because the size budget leaves fewer than the 5,120 outputs
    // stored. The input never changes, so the last round's count stands for every round.
    outputs = copy.outputs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * outputs));
  state.counters["outputs"] = static_cast<double>(outputs);
}
BENCHMARK(BM_ScanChunk)->Unit(benchmark::kMillisecond);

}  // namespace
