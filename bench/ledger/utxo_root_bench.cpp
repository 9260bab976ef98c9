// The UTXO root after one block's changes (2 inserts and 1 removal, or 20 and 10) over
// sets of 10^4 to 4·10^6 leaves, on 1 and 8 threads. Each round times the kept root's
// refold and, on the same set, the root as it was computed before (a walk of the map
// and a fold of every leaf, on the same threads), so "ratio" is after/before in one run;
// "blake3_us_per_leaf" is plain sequential BLAKE3 of the leaves' bytes (32 per leaf),
// the memory-speed reference, and on one thread "cpu_us_per_leaf" is the kept root's
// processor time, which a machine shared with other work does not inflate as it does
// the wall time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "crypto/hash.h"
#include "ledger/utxo.h"
#include "support/paired.h"

namespace quintaros::ledger::utxo {
namespace {

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The root as computed before the levels were kept: every leaf from the map, folded
// whole; from 16384 leaves on several threads in chunks of 4096.
Hash256 root_before(const UtxoSet& set, unsigned workers) {
  const auto& entries = set.entries();
  const size_t n = entries.size();
  auto fold_level = [](std::vector<Hash256>& level) {
    size_t out = 0;
    for (size_t i = 0; i < level.size(); i += 2) {
      level[out++] = inner_hash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]);
    }
    level.resize(out);
  };
  if (workers < 2 || n < 16384) {
    std::vector<Hash256> leaves;
    leaves.reserve(n);
    for (const auto& kv : entries) leaves.push_back(kv.second.leaf);
    return merkle_fold(std::move(leaves));
  }
  const size_t chunks = (n + 4095) / 4096;
  std::vector<UtxoSet::Map::const_iterator> starts;
  size_t i = 0;
  for (auto it = entries.begin(); it != entries.end(); ++it, ++i)
    if (i % 4096 == 0) starts.push_back(it);
  starts.push_back(entries.end());
  std::vector<Hash256> tops(chunks);
  std::atomic<size_t> cursor{0};
  auto work = [&] {
    std::vector<Hash256> level;
    for (size_t c; (c = cursor.fetch_add(1)) < chunks;) {
      level.clear();
      for (auto it = starts[c]; it != starts[c + 1]; ++it) level.push_back(it->second.leaf);
      for (int k = 0; k < 12; ++k) fold_level(level);
      tops[c] = level.front();
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min<size_t>(workers, chunks); ++t) threads.emplace_back(work);
  for (auto& th : threads) th.join();
  return merkle_fold(std::move(tops));
}

struct Fixture {
  size_t n = 0;
  UtxoSet set;
  std::vector<uint8_t> leaf_bytes;  // n leaves' worth, for the plain BLAKE3 reference
  std::mt19937_64 rng{1};
  uint64_t height = 0;

  types::Bytes32 random_key() {
    types::Bytes32 k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    return k;
  }
  // Commitments are random bytes, not points: the root does not decode them, and the
  // set is told so rather than trying.
  void insert(const types::Bytes32& k) { set.insert(k, UtxoEntry{k, ++height, false}, std::nullopt); }
  void remove_random() {
    const types::Bytes32 probe = random_key();
    auto it = set.entries().lower_bound(probe);
    if (it == set.entries().end()) it = set.entries().begin();
    const types::Bytes32 k = it->first;
    set.remove(k, std::nullopt);
  }
};

// One set at a time (the largest takes about a gigabyte), built in key order.
Fixture& fixture(size_t n) {
  static std::unique_ptr<Fixture> f;
  if (f && f->n == n) return *f;
  f.reset();
  f = std::make_unique<Fixture>();
  f->n = n;
  std::vector<types::Bytes32> keys(n);
  for (auto& k : keys) k = f->random_key();
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) f->insert(k);
  f->leaf_bytes.resize(32 * n);
  size_t at = 0;
  for (const auto& kv : f->set.entries()) {
    std::copy(kv.second.leaf.bytes.begin(), kv.second.leaf.bytes.end(), f->leaf_bytes.begin() + static_cast<ptrdiff_t>(at));
    at += 32;
  }
  (void)f->set.root_with(false, 8);
  return *f;
}

// Args: leaves, inserts, removals, threads.
void BM_UtxoRootAfterBlock(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto inserts = static_cast<int>(state.range(1)), removals = static_cast<int>(state.range(2));
  const auto threads = static_cast<unsigned>(state.range(3));
  Fixture& f = fixture(n);
  bench::PairedRounds rounds;
  double blake3_seconds = 0, cpu_seconds = 0;
  size_t blake3_rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < inserts; ++i) f.insert(f.random_key());
    for (int i = 0; i < removals; ++i) f.remove_random();
    state.ResumeTiming();
    Hash256 after, before;
    rounds.round(
        [&] {
          const double c0 = thread_cpu_seconds();
          after = f.set.root_with(false, threads);
          cpu_seconds += thread_cpu_seconds() - c0;
        },
        [&] { before = root_before(f.set, threads); });
    if (after != before) {
      state.SkipWithError("kept root differs from the whole fold");
      return;
    }
    if (threads == 1) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(crypto::blake3(f.leaf_bytes));
      blake3_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++blake3_rounds;
    }
  }
  const double per_leaf_us = 1e6 / static_cast<double>(f.set.size());
  rounds.report(state, "us_per_leaf", "before_us_per_leaf", per_leaf_us);
  if (blake3_rounds > 0) {
    state.counters["blake3_us_per_leaf"] = blake3_seconds / static_cast<double>(blake3_rounds) * per_leaf_us;
    state.counters["cpu_us_per_leaf"] = cpu_seconds / static_cast<double>(blake3_rounds) * per_leaf_us;
  }
}

// Rounds per size: the changes fall at random places, so the figure is a mean over
// several blocks.
void Args(benchmark::internal::Benchmark* b, int64_t n) {
  for (auto [ins, rem] : {std::pair<int64_t, int64_t>{2, 1}, {20, 10}})
    for (int64_t threads : {1, 8}) b->Args({n, ins, rem, threads});
  b->ArgNames({"leaves", "ins", "rem", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_UtxoRootAfterBlock)->Apply([](auto* b) { Args(b, 10'000); })->Iterations(200);
BENCHMARK(BM_UtxoRootAfterBlock)->Apply([](auto* b) { Args(b, 100'000); })->Iterations(40);
BENCHMARK(BM_UtxoRootAfterBlock)->Apply([](auto* b) { Args(b, 1'000'000); })->Iterations(12);
BENCHMARK(BM_UtxoRootAfterBlock)->Apply([](auto* b) { Args(b, 4'000'000); })->Iterations(6);

}  // namespace
}  // namespace quintaros::ledger::utxo
