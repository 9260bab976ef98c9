// Full-verification replay of devnet chains of 1,000 and 10,000 blocks with one
// transaction a block, on 1 and 8 threads: the growth from one length to the other
// shows whether a block's cost depends on the chain before it. The chain is mined once
// (with simulated time) and kept in the benchmark cache; each iteration loads a copy
// under another installation's record, so nothing is trusted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/bench_dir.h"
#include "../../tests/storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "types/fatal.h"

#ifndef QUINTAROS_BENCH_CACHE_DIR
#define QUINTAROS_BENCH_CACHE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
using quintaros::consensus::Chain;
using quintaros::fatal;

constexpr uint64_t kLongest = 10'000;

storage::StoreOptions bench_options(size_t threads) {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  o.replay_threads = threads;
  return o;
}

fs::path cached_chain(uint64_t blocks) {
  return fs::path(QUINTAROS_BENCH_CACHE_DIR) / ("replay-" + std::to_string(blocks) + "-1tx");
}

// The saved chain of `blocks` blocks, a prefix of the longest one; mined and saved on
// the first run only.
const fs::path& saved_chain(uint64_t blocks) {
  static bool made = [] {
    if (fs::exists(cached_chain(kLongest) / "blocks.bin") && fs::exists(cached_chain(1'000) / "blocks.bin")) return true;
    const Chain& longest = storage::test_support::devnet_chain(kLongest, true);
    for (uint64_t n : {uint64_t{1'000}, kLongest}) {
      auto prefix = Chain::new_fair(types::NetworkId::Devnet);
      for (uint64_t h = 0; h < n; ++h)
        if (!prefix->apply_stored_block(longest.blocks()[h])) fatal("bench: prefix refused");
      fs::create_directories(cached_chain(n));
      if (!storage::ChainStore(bench_options(1)).save(cached_chain(n), *prefix)) fatal("bench: save failed");
    }
    return true;
  }();
  (void)made;
  static const fs::path paths[2] = {cached_chain(1'000), cached_chain(kLongest)};
  return paths[blocks == kLongest ? 1 : 0];
}

// Args: blocks, threads.
void BM_FullVerificationReplay(benchmark::State& state) {
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto threads = static_cast<size_t>(state.range(1));
  const fs::path& src = saved_chain(blocks);
  quintaros::bench::BenchDir dir;
  // The blocks and the record, without the installation id: another installation's.
  for (const char* name : {"blocks.bin", "chain-meta.json"}) fs::copy_file(src / name, dir.path() / name);
  storage::ChainStore store(bench_options(threads));
  uint64_t applied = 0;
  for (auto _ : state) {
    auto chain = store.load_or_new(dir.path(), types::NetworkId::Devnet);
    if (!chain) {
      state.SkipWithError(chain.error().message.c_str());
      return;
    }
    applied += chain->block_count();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(blocks) + " blocks, " + std::to_string(threads) + " threads");
}

}  // namespace

BENCHMARK(BM_FullVerificationReplay)
    ->ArgsProduct({{1'000, 10'000}, {1, 8}})
    ->ArgNames({"blocks", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
