// Chains mined by tests and benchmarks: simulated time (one block a minute from a fixed
// past start, so a real clock never finds them early), wallets made from one byte, and
// payments from a wallet's own outputs through the ledger's payment builder.
// Header-only, so that benchmarks use it too. A helper that cannot do its job ends the
// process with fatal(): the chain under test is then not what the test believes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "consensus/chain.h"
#include "consensus/params.h"
#include "crypto/keys.h"
#include "crypto/pow.h"
#include "crypto/stealth.h"
#include "ledger/builder.h"
#include "ledger/tx.h"
#include "types/fatal.h"

namespace quintaros::testing {

inline constexpr uint64_t kStartTime = 1'700'000'000;
constexpr uint64_t time_at(uint64_t height) { return kStartTime + 60 * (height + 1); }

struct Wallet {
  crypto::WalletKeys keys;
  crypto::Address address;

  // The wallet whose seed is 32 bytes of `b`.
  static Wallet from_byte(uint8_t b) {
    std::array<uint8_t, 32> seed{};
    seed.fill(b);
    auto keys = crypto::WalletKeys::from_seed(seed);
    auto address = keys.address();
    return Wallet{std::move(keys), address};
  }
};

// Every processor, or `share` of them (tests that run beside others take half).
inline size_t mining_threads(size_t share = 1) {
  return std::max<size_t>(1, std::thread::hardware_concurrency() / share);
}

// Finds a nonce for the header in place, under the network's proof-of-work parameters.
inline void solve(consensus::BlockHeader& header, types::NetworkId network = types::NetworkId::Devnet,
                  size_t threads = mining_threads()) {
  const auto pre = header.pow_preimage();
  auto found = crypto::pow::mine_parallel(pre.bytes, header.difficulty, 0, consensus::pow_params(network), threads,
                                          [] { return false; });
  if (!found) types::fatal("test chain: no nonce");
  header.nonce = found->nonce;
}

// The next block on `chain` paying `miner`, with `txs`, mined at time_at(next height);
// not applied. `salt` moves the timestamp by that many seconds, for a competing branch.
inline consensus::Block mine_next(const consensus::Chain& chain, const crypto::Address& miner,
                                  const std::vector<ledger::tx::Transaction>& txs = {}, uint64_t salt = 0,
                                  size_t threads = mining_threads()) {
  auto tmpl = chain.build_template(miner, txs, time_at(chain.next_height()) + salt);
  if (!tmpl) types::fatal("test chain: template: " + tmpl.error().to_string());
  solve(tmpl->block.header, chain.network(), threads);
  return std::move(tmpl->block);
}

// Mines the next block with `txs` as mine_next does and applies it at its own time.
inline void mine_and_apply(consensus::Chain& chain, const crypto::Address& miner,
                           const std::vector<ledger::tx::Transaction>& txs = {}, uint64_t salt = 0,
                           size_t threads = mining_threads()) {
  const uint64_t h = chain.next_height();
  auto r = chain.apply_block_inner(mine_next(chain, miner, txs, salt, threads), time_at(h) + salt, std::nullopt);
  if (!r) types::fatal("test chain: height " + std::to_string(h) + ": " + r.error().to_string());
}

// Mines and applies blocks paying `miner` until `chain` holds `count`.
inline void extend_to(consensus::Chain& chain, const crypto::Address& miner, uint64_t count, uint64_t salt = 0,
                      size_t threads = mining_threads()) {
  while (chain.block_count() < count) mine_and_apply(chain, miner, {}, salt, threads);
}

// A payment of `amount` with `fee` to `to` that spends `coin`, an output of `from`, with
// the change back to `from`: the builder's transaction for the network.
inline ledger::tx::Transaction pay(const Wallet& from, const crypto::Output& coin, const crypto::Address& to,
                                   uint64_t amount, uint64_t fee, types::NetworkId network) {
  auto mine = crypto::stealth::scan_output(from.keys.scan_secret(), from.address.spend_public, coin);
  if (!mine) types::fatal("test payment: the coin is not the payer's");
  const ledger::builder::Spendable input(coin.commit, mine->blind, mine->one_time_secret(from.keys.spend_secret()),
                                         mine->value);
  auto tx = ledger::builder::build_payment({&input, 1}, to, amount, fee, {}, from.address,
                                           consensus::params_for(network).network_tag);
  if (!tx) types::fatal("test payment: " + tx.error().to_string());
  return std::move(*tx);
}

}  // namespace quintaros::testing
