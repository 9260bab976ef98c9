// Full-verification replay of devnet chains of 1,000 and 10,000 blocks with one
// transaction a block, on 1 and 8 threads: the growth from one length to the other
// shows whether a block's cost depends on the chain before it. Beside them 1,000 blocks
// of ten transactions, for the cost of a transaction against that of a block. The
// chains are mined once (with simulated time) and kept in the benchmark cache; each
// iteration loads a copy under another installation's record, so nothing is trusted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_dir.h"
#include "../../tests/storage/chain_fixture.h"
#include "crypto/stealth.h"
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
using quintaros::types::fatal;

constexpr uint64_t kLongest = 10'000;

storage::StoreOptions bench_options(size_t threads) {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  o.replay_threads = threads;
  return o;
}

fs::path cached_chain(uint64_t blocks, size_t txs) {
  return fs::path(QUINTAROS_BENCH_CACHE_DIR) /
         ("replay-" + std::to_string(blocks) + "-" + std::to_string(txs) + "tx");
}

void save_chain(const Chain& chain, const fs::path& dir) {
  fs::create_directories(dir);
  if (!storage::ChainStore(bench_options(1)).save(dir, chain)) fatal("bench: save failed");
}

// Blocks from the binding fork on carry `txs` payments of the miner to itself, each
// spending one of its oldest spendable outputs into two; a block's payments are built
// on a thread each.
Chain mine_busy_chain(uint64_t blocks, size_t txs) {
  namespace t = quintaros::testing;
  const auto network = types::NetworkId::Devnet;
  const auto w = t::Wallet::from_byte(7);
  auto chain = Chain::new_fair(network);
  if (!chain) fatal("bench: " + chain.error().to_string());
  const uint64_t maturity = quintaros::consensus::params_for(network).coinbase_maturity;
  constexpr uint64_t kFee = 1'000'000;
  struct Coin {
    quintaros::crypto::Output output;
    uint64_t value = 0;
    uint64_t spendable_at = 0;
  };
  std::deque<Coin> coins;
  while (chain->block_count() < blocks) {
    const uint64_t h = chain->next_height();
    std::vector<Coin> picked;
    if (h >= chain->binding_fork_height()) {
      for (auto it = coins.begin(); it != coins.end() && picked.size() < txs;) {
        if (it->spendable_at > h) {
          ++it;
          continue;
        }
        picked.push_back(std::move(*it));
        it = coins.erase(it);
      }
    }
    std::vector<quintaros::ledger::tx::Transaction> batch(picked.size());
    {
      std::vector<std::jthread> makers;
      for (size_t i = 0; i < picked.size(); ++i)
        makers.emplace_back([&, i] { batch[i] = t::pay(w, picked[i].output, w.address, picked[i].value / 2, kFee, network); });
    }
    t::mine_and_apply(*chain, w.address, batch, 0, t::mining_threads(2));
    for (const auto& o : chain->blocks().back().body.outputs) {
      auto mine = quintaros::crypto::stealth::scan_output(w.keys.scan_secret(), w.address.spend_public, o);
      if (!mine || mine->value < 4 * kFee) continue;
      const bool coinbase = o.features == quintaros::crypto::OutputFeature::Coinbase;
      coins.push_back(Coin{o, mine->value, coinbase ? h + maturity : h + 1});
    }
  }
  return std::move(*chain);
}

// The saved chain of `blocks` blocks of `txs` transactions; mined and saved on the
// first run only. The 1,000-block chain of one transaction is a prefix of the longest.
const fs::path& saved_chain(uint64_t blocks, size_t txs) {
  if (txs != 1) {
    static const fs::path busy = [blocks, txs] {
      const fs::path dir = cached_chain(blocks, txs);
      if (!fs::exists(dir / "blocks.bin")) save_chain(mine_busy_chain(blocks, txs), dir);
      return dir;
    }();
    return busy;
  }
  static bool made = [] {
    if (fs::exists(cached_chain(kLongest, 1) / "blocks.bin") && fs::exists(cached_chain(1'000, 1) / "blocks.bin")) return true;
    const Chain& longest = storage::test_support::devnet_chain(kLongest, true);
    for (uint64_t n : {uint64_t{1'000}, kLongest}) {
      auto prefix = Chain::new_fair(types::NetworkId::Devnet);
      for (uint64_t h = 0; h < n; ++h)
        if (!prefix->apply_stored_block(longest.blocks()[h])) fatal("bench: prefix refused");
      save_chain(*prefix, cached_chain(n, 1));
    }
    return true;
  }();
  (void)made;
  static const fs::path paths[2] = {cached_chain(1'000, 1), cached_chain(kLongest, 1)};
  return paths[blocks == kLongest ? 1 : 0];
}

// Args: blocks, threads, transactions a block.
void BM_FullVerificationReplay(benchmark::State& state) {
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto threads = static_cast<size_t>(state.range(1));
  const auto txs = static_cast<size_t>(state.range(2));
  const fs::path& src = saved_chain(blocks, txs);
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
  state.SetLabel(std::to_string(blocks) + " blocks of " + std::to_string(txs) + " tx, " + std::to_string(threads) +
                 " threads");
}

}  // namespace

BENCHMARK(BM_FullVerificationReplay)
    ->ArgsProduct({{1'000, 10'000}, {1, 8}, {1}})
    ->Args({1'000, 1, 10})
    ->Args({1'000, 8, 10})
    ->ArgNames({"blocks", "threads", "txs"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
