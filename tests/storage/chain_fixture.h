// Devnet chains for the store's tests and benchmarks (header-only, so both use it):
// mined with simulated time (one block a minute from a fixed past start, so a real
// clock never finds them early), with transactions that spend matured coinbase outputs
// once the chain is long enough.
#pragma once

#include <cstdint>
#include <vector>

#include "consensus/chain.h"
#include "crypto/commit.h"
#include "crypto/scalar.h"
#include "crypto/stealth.h"
#include "ledger/tx.h"
#include "../support/mining.h"
#include "types/fatal.h"

#include <map>
#include <mutex>

namespace quintaros::storage::test_support {

using testing::time_at;
using testing::Wallet;

// The next block on `chain` paying `miner`, with `txs`, mined at time_at(next height);
// not applied. `salt` varies the timestamp by that many seconds, for a competing branch.
consensus::Block mine_next(const consensus::Chain& chain, const crypto::Address& miner,
                           const std::vector<ledger::tx::Transaction>& txs = {}, uint64_t salt = 0);

// Mines and applies blocks until `chain` holds `count`. With `with_txs`, every block
// from the binding fork on also carries one transaction from `miner_wallet` to itself
// that spends its oldest matured coinbase output.
void extend_to(consensus::Chain& chain, const Wallet& miner_wallet, uint64_t count, bool with_txs = false,
               uint64_t salt = 0);

// A chain of `count` linked blocks that were never mined: each copies one real
// coinbase body with a fresh commitment; the headers carry the body roots but no state
// roots. State-only application takes them, which is all a save needs, and so does a
// trusted load; its end checks refuse them.
consensus::Chain linked_chain(uint64_t count);

// A devnet chain of `count` blocks, mined once per process for each (count, with_txs)
// and copied out afterwards.
const consensus::Chain& devnet_chain(uint64_t count, bool with_txs = false);

using consensus::Block;
using consensus::Chain;

// Half the processors: the store's tests run beside others.
inline Block mine_next(const Chain& chain, const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& txs,
                       uint64_t salt) {
  return testing::mine_next(chain, miner, txs, salt, testing::mining_threads(2));
}

namespace detail {

// A transaction that spends the oldest matured coinbase output of `w` back to `w`.
inline std::optional<ledger::tx::Transaction> self_spend(const Chain& chain, const Wallet& w) {
  const auto& params = consensus::params_for(chain.network());
  for (const Block& b : chain.blocks()) {
    if (b.header.height + params.coinbase_maturity >= chain.next_height()) break;
    for (const auto& o : b.body.outputs) {
      if (!chain.ledger().utxos.contains(o.commit.bytes)) continue;
      auto s = crypto::stealth::scan_output(w.keys.scan_secret(), w.address.spend_public, o);
      if (!s) continue;
      return testing::pay(w, o, w.address, s->value / 2, 1'000'000, chain.network());
    }
  }
  return std::nullopt;
}

}  // namespace detail

inline void extend_to(Chain& chain, const Wallet& miner_wallet, uint64_t count, bool with_txs, uint64_t salt) {
  while (chain.block_count() < count) {
    std::vector<ledger::tx::Transaction> txs;
    if (with_txs && chain.next_height() >= chain.binding_fork_height()) {
      if (auto tx = detail::self_spend(chain, miner_wallet)) txs.push_back(std::move(*tx));
    }
    testing::mine_and_apply(chain, miner_wallet.address, txs, salt, testing::mining_threads(2));
  }
}

inline Chain linked_chain(uint64_t count);

inline const Chain& devnet_chain(uint64_t count, bool with_txs) {
  static std::mutex mu;
  static std::map<std::pair<uint64_t, bool>, Chain> cache;
  std::lock_guard lock(mu);
  auto key = std::make_pair(count, with_txs);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto chain = Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) types::fatal("test chain: " + chain.error().to_string());
  extend_to(*chain, Wallet::from_byte(7), count, with_txs);
  return cache.emplace(key, std::move(*chain)).first->second;
}

inline Chain linked_chain(uint64_t count) {
  const auto body = devnet_chain(1).blocks()[0].body;
  auto c = Chain::new_fair(types::NetworkId::Devnet);
  for (uint64_t h = 0; h < count; ++h) {
    Block b;
    b.body = body;
    b.body.outputs[0].commit = crypto::Commitment::create(1, crypto::Scalar::from_u64(h + 1));
    b.header.version = 8;
    b.header.height = h;
    b.header.prev_hash = c->tip_hash();
    b.header.timestamp_unix = time_at(h);
    b.header.difficulty = 60;
    b.header.body_root = b.body.hash();
    if (auto r = c->apply_stored_block(std::move(b)); !r) types::fatal("test chain: linked block refused: " + r.error().to_string());
  }
  return std::move(*c);
}

}  // namespace quintaros::storage::test_support
