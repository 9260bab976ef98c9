// Initial download over loopback: a node with an empty chain fetches the 300-block
// devnet chain with transactions from one peer, through the real inbound session on
// one side and the real message loop and page step on the other. Read it beside
// BM_StoreFullReload (the same chain, the same checks, from local files).
#include <benchmark/benchmark.h>

#include "../../tests/storage/chain_fixture.h"
#include "support/loopback_download.h"

namespace {

namespace bench = quintaros::bench;
namespace storage = quintaros::storage;
namespace types = quintaros::types;

constexpr uint64_t kBlocks = 300;

void BM_InitialDownload(benchmark::State& state) {
  const auto& source_chain = storage::test_support::devnet_chain(kBlocks, true);
  types::MapEnvironment env;
  uint64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::LoopbackPair nodes(source_chain, env);
    state.ResumeTiming();
    blocks += bench::loopback_download(nodes.source, nodes.target, kBlocks);
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("download from one loopback peer, 300 blocks with transactions");
}

}  // namespace

BENCHMARK(BM_InitialDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
