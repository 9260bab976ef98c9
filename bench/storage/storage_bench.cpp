// Chain-store reloads and saves, in blocks per second:
//  - a trusted reload of a 300-block devnet chain with transactions beside the full
//    re-verification of the same file (proofs of work, range proofs, signatures), so
//    the figure to read is their ratio;
//  - a save that appends one block to a 10,000-block file beside the rewrite the same
//    save would do without a matching record (linked blocks of realistic size that
//    were never mined: a save neither checks nor cares). The append must not touch the old bytes:
//    the benchmark fails if the file was replaced.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/bench_dir.h"
#include "../../tests/storage/chain_fixture.h"
#include "storage/chain_meta.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "types/fatal.h"

namespace {

using quintaros::consensus::Block;
using quintaros::consensus::Chain;
namespace storage = quintaros::storage;
namespace types = quintaros::types;

// A benchmark is a program of its own: it runs on the system clock and environment.
storage::StoreOptions bench_options() {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  return o;
}

storage::ChainStore bench_store() { return storage::ChainStore(bench_options()); }


using quintaros::bench::BenchDir;

// The 300-block chain with transactions, saved once.
const BenchDir& saved_chain() {
  static BenchDir dir;
  static bool saved = [] {
    const Chain& chain = quintaros::storage::test_support::devnet_chain(300, true);
    if (!bench_store().save(dir.path(), chain)) quintaros::types::fatal("bench: save failed");
    return true;
  }();
  (void)saved;
  return dir;
}

// Loads the chain in `dir` once per iteration and reports blocks loaded per second.
void reload_each_iteration(benchmark::State& state, storage::ChainStore& store, const std::filesystem::path& dir) {
  uint64_t blocks = 0;
  for (auto _ : state) {
    auto chain = store.load_or_new(dir, types::NetworkId::Devnet);
    if (!chain) state.SkipWithError(chain.error().message.c_str());
    blocks += chain ? chain->block_count() : 0;
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}

void BM_TrustedReload(benchmark::State& state) {
  const auto& dir = saved_chain();
  storage::ChainStore store = bench_store();
  reload_each_iteration(state, store, dir.path());
  state.SetLabel("trusted");
}

void BM_FullVerificationReload(benchmark::State& state) {
  BenchDir dir;
  const auto& src = saved_chain();
  for (const char* name : {"blocks.bin", "chain-meta.json"}) {
    std::filesystem::copy_file(src.path() / name, dir.path() / name);
  }
  // Another installation's record: nothing is trusted.
  storage::StoreOptions options = bench_options();
  options.replay_threads = static_cast<size_t>(state.range(0));
  storage::ChainStore store(options);
  reload_each_iteration(state, store, dir.path());
  state.SetLabel("full verification, " + std::to_string(state.range(0)) + " pow threads");
}

const Chain& long_chain() {
  static Chain chain = quintaros::storage::test_support::linked_chain(10'001);
  return chain;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Saves the 10,001-block chain over a directory recorded at 10,000 blocks. With
// `append` false the record is made foreign first, which forces the rewrite.
void save_one_more(benchmark::State& state, bool append) {
  BenchDir dir;
  const Chain& chain = long_chain();
  Chain shorter = chain;
  {
    auto c = Chain::new_fair(types::NetworkId::Devnet);
    for (uint64_t h = 0; h < 10'000; ++h) (void)c->apply_stored_block(chain.blocks()[h]);
    shorter = std::move(*c);
  }
  storage::ChainStore store = bench_store();
  if (!store.save(dir.path(), shorter)) quintaros::types::fatal("bench: save failed");
  const auto file = dir.path() / "blocks.bin";
  const auto meta = *storage::read_meta(storage::Env::posix(), dir.path());
  const uint64_t length = meta.validated_bytes;
  auto foreign = meta;
  foreign.validated_by = "someone else";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::resize_file(file, length);
    (void)storage::write_meta(storage::Env::posix(), dir.path(), append ? meta : foreign);
    const ino_t before = inode_of(file);
    state.ResumeTiming();
    if (!store.save(dir.path(), chain)) state.SkipWithError("save failed");
    state.PauseTiming();
    if (append && inode_of(file) != before) state.SkipWithError("the append replaced the file");
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(append ? "append one block" : "rewrite 10,001 blocks");
}

void BM_SaveAppendOneBlock(benchmark::State& state) { save_one_more(state, true); }
void BM_SaveRewrite(benchmark::State& state) { save_one_more(state, false); }

}  // namespace

// Wall time: syncs wait on the disk, not the processor.
BENCHMARK(BM_TrustedReload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullVerificationReload)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SaveAppendOneBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveRewrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
