// Devnet chains with real transactions for the benchmarks that replay or download them,
// mined once with simulated time and kept as store folders in the benchmark cache:
// with one transaction a block, the store fixture's chain (the replay benchmark's
// "replay-<n>-1tx", so either benchmark mines it for both); with more, a wallet paying
// itself from up to that many of its matured outputs a block. Header-only.
#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/storage/chain_fixture.h"
#include "consensus/params.h"
#include "crypto/stealth.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/fatal.h"

#ifndef QUINTAROS_BENCH_CACHE_DIR
#define QUINTAROS_BENCH_CACHE_DIR "."
#endif

namespace quintaros::bench {

inline storage::StoreOptions cached_chain_options(size_t replay_threads = 0) {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  o.replay_threads = replay_threads;
  return o;
}

// `blocks` blocks, from the binding fork on each with up to `txs` payments of the miner
// to itself, the oldest matured outputs first. Blocks are applied state-only: the
// template that made each one already checked it.
inline consensus::Chain mine_busy_chain(uint64_t blocks, size_t txs) {
  const auto wallet = testing::Wallet::from_byte(7);
  auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) types::fatal("bench chain: " + chain.error().to_string());
  const uint64_t maturity = consensus::params_for(types::NetworkId::Devnet).coinbase_maturity;
  struct Coin {
    crypto::Output output;
    uint64_t height;
  };
  std::deque<Coin> coins;
  while (chain->block_count() < blocks) {
    const uint64_t h = chain->next_height();
    std::vector<ledger::tx::Transaction> pays;
    while (h >= chain->binding_fork_height() && pays.size() < txs && !coins.empty() &&
           coins.front().height + maturity < h) {
      const Coin coin = coins.front();
      coins.pop_front();
      auto mine = crypto::stealth::scan_output(wallet.keys.scan_secret(), wallet.address.spend_public, coin.output);
      if (!mine || mine->value < 4'000'000) continue;
      pays.push_back(testing::pay(wallet, coin.output, wallet.address, mine->value / 2, 1'000'000, chain->network()));
    }
    auto block = testing::mine_next(*chain, wallet.address, pays, 0, testing::mining_threads(2));
    for (const auto& o : block.body.outputs) {
      if (crypto::stealth::scan_output(wallet.keys.scan_secret(), wallet.address.spend_public, o)) coins.push_back({o, h});
    }
    if (auto r = chain->apply_stored_block(std::move(block)); !r) types::fatal("bench chain: " + r.error().to_string());
  }
  return std::move(*chain);
}

// The store folder of the cached chain, mined and saved on first use.
inline std::filesystem::path cached_chain(uint64_t blocks, size_t txs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QUINTAROS_BENCH_CACHE_DIR) /
                       ("replay-" + std::to_string(blocks) + "-" + std::to_string(txs) + "tx");
  if (fs::exists(dir / "blocks.bin")) return dir;
  const consensus::Chain chain =
      txs == 1 ? storage::test_support::devnet_chain(blocks, true) : mine_busy_chain(blocks, txs);
  fs::create_directories(dir);
  if (!storage::ChainStore(cached_chain_options(1)).save(dir, chain)) types::fatal("bench: cached chain not saved");
  return dir;
}

}  // namespace quintaros::bench
