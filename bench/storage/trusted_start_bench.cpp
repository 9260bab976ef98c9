// A trusted start of a chain this installation saved: its time and the memory it leaves
// behind.
//
// BM_TrustedStart: 9,984 blocks of one transaction and 1,024 blocks of ten (whole pages
// of 128, so the load reports its last block). The blocks are linked but never mined (a
// save and a trusted load need no more): each carries a coinbase-sized body and, per
// transaction, two more outputs and one plain kernel copied from it under fresh
// commitments. The store's tip check refuses such a chain once every block is applied,
// so the figures are read at the load's last progress report, with every block applied
// and the load's own buffers still held.
//
// BM_TrustedStartMined: the mined devnet chains of 1,000 and 10,000 blocks of one
// transaction that the full-verification replay benchmark keeps in the benchmark cache
// (run it once first), copied with their record and installation id, so the whole
// trusted start runs, the tip's roots and the supply check included.
//
//   rss_mb        resident memory above the process before the load: after a load that
//                 succeeds, else at its last progress report
//   utxo_mb       what a copy of the loaded UTXO set adds (after a load that succeeds)
//   peak_mb       the highest resident figure seen at any progress report, likewise
//   file_mb       the chain file's size
//   cpu_ms        processor time of every thread of the process during the load
// Run one benchmark per process (--benchmark_filter) so one's freed pages do not hide
// the next one's growth.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/bench_dir.h"
#include "../../tests/storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "types/fatal.h"

#ifndef QUINTAROS_BENCH_CACHE_DIR
#define QUINTAROS_BENCH_CACHE_DIR "."
#endif

namespace {

using quintaros::consensus::Block;
using quintaros::consensus::Chain;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
namespace crypto = quintaros::crypto;
using quintaros::bench::BenchDir;

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

storage::StoreOptions bench_options() {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  return o;
}

// Saves `blocks` linked blocks of `txs` transactions each into `dir`.
void save_chain(const std::filesystem::path& dir, uint64_t blocks, uint64_t txs) {
  const auto coinbase = storage::test_support::devnet_chain(1).blocks()[0].body;
  auto chain = Chain::new_fair(types::NetworkId::Devnet);
  uint64_t serial = 1;
  auto fresh = [&](crypto::Output o) {
    o.commit = crypto::Commitment::create(1, crypto::Scalar::from_u64(serial++));
    return o;
  };
  for (uint64_t h = 0; h < blocks; ++h) {
    Block b;
    b.body = coinbase;
    b.body.outputs[0] = fresh(coinbase.outputs[0]);
    for (uint64_t t = 0; t < txs; ++t) {
      b.body.outputs.push_back(fresh(coinbase.outputs[0]));
      b.body.outputs.push_back(fresh(coinbase.outputs[0]));
      auto kernel = coinbase.kernels[0];
      kernel.feature = crypto::KernelFeature::Plain;
      b.body.kernels.push_back(kernel);
    }
    b.header.version = 8;
    b.header.height = h;
    b.header.prev_hash = chain->tip_hash();
    b.header.timestamp_unix = storage::test_support::time_at(h);
    b.header.difficulty = 60;
    b.header.body_root = b.body.hash();
    if (auto r = chain->apply_stored_block(std::move(b)); !r) quintaros::types::fatal("bench: " + r.error().to_string());
  }
  if (!storage::ChainStore(bench_options()).save(dir, *chain)) quintaros::types::fatal("bench: save failed");
}

struct Figures {
  double rss = 0, peak = 0, cpu = 0, utxo = 0;
  void report(benchmark::State& state, double file_mb) const {
    state.counters["file_mb"] = file_mb;
    state.counters["rss_mb"] = rss;
    state.counters["peak_mb"] = peak;
    state.counters["rss_per_file"] = rss / file_mb;
    state.counters["cpu_ms"] = cpu;
    if (utxo > 0) state.counters["utxo_mb"] = utxo;
  }
};

// Loads `dir`, which holds `blocks` blocks; with `whole`, the load must succeed.
Figures load(benchmark::State& state, const std::filesystem::path& dir, uint64_t blocks, bool whole = false) {
  storage::ChainStore store(bench_options());
  Figures f;
  for (auto _ : state) {
    const double before = resident_mb();
    const double cpu_before = cpu_ms();
    uint64_t applied = 0;
    auto loaded = store.load_or_new_with_progress(dir, types::NetworkId::Devnet, [&](uint64_t done, uint64_t) {
      const double now = resident_mb() - before;
      f.peak = std::max(f.peak, now);
      f.rss = now;
      applied = done;
      return true;
    });
    f.cpu = cpu_ms() - cpu_before;
    benchmark::DoNotOptimize(loaded);
    if (loaded) {
      f.rss = resident_mb() - before;
      f.peak = std::max(f.peak, f.rss);
      // What the UTXO set alone holds: a copy of it grows the process by that much.
      const auto utxos = loaded->ledger().utxos;
      benchmark::DoNotOptimize(utxos);
      f.utxo = resident_mb() - before - f.rss;
    }
    if (whole && !loaded) state.SkipWithError(loaded.error().message.c_str());
    else if (whole && loaded->block_count() != blocks) state.SkipWithError("the load holds another block count");
    else if (applied < blocks - blocks % 128) state.SkipWithError("the load stopped before the last block");
  }
  return f;
}

void BM_TrustedStart(benchmark::State& state) {
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto txs = static_cast<uint64_t>(state.range(1));
  BenchDir dir;
  // Built in a child, so that none of the building's freed memory is resident here to
  // hide the load's growth.
  if (const pid_t child = ::fork(); child == 0) {
    save_chain(dir.path(), blocks, txs);
    ::_exit(0);
  } else if (child < 0 || ::waitpid(child, nullptr, 0) != child) {
    quintaros::types::fatal("bench: could not build the chain in a child");
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(dir.path() / "blocks.bin")) / 1048576.0;
  Figures f = load(state, dir.path(), blocks);
  f.report(state, file_mb);
}

// The cached mined chain of `blocks` blocks, copied whole (record and installation id
// too), so this installation trusts it.
void BM_TrustedStartMined(benchmark::State& state) {
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto src = std::filesystem::path(QUINTAROS_BENCH_CACHE_DIR) / ("replay-" + std::to_string(blocks) + "-1tx");
  if (!std::filesystem::exists(src / "blocks.bin")) {
    state.SkipWithError("no cached chain: run BM_FullVerificationReplay once to mine it");
    return;
  }
  BenchDir dir;
  std::filesystem::copy(src, dir.path(), std::filesystem::copy_options::recursive);
  const double file_mb = static_cast<double>(std::filesystem::file_size(dir.path() / "blocks.bin")) / 1048576.0;
  Figures f = load(state, dir.path(), blocks, true);
  f.report(state, file_mb);
}

}  // namespace

BENCHMARK(BM_TrustedStart)->Args({9'984, 1})->Args({1'024, 10})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TrustedStartMined)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
