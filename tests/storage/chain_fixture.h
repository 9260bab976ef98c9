// Devnet chains for the store's tests and benchmarks (header-only, so both use it):
// mined with simulated time (one block a minute from a fixed past start, so a real
// clock never finds them early), with transactions that spend matured coinbase outputs
// once the chain is long enough.
#pragma once

#include <cstdint>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "ledger/tx.h"

#include <map>
#include <mutex>
#include <thread>

#include "consensus/params.h"
#include "crypto/binding.h"
#include "crypto/commit.h"
#include "crypto/scalar.h"
#include "crypto/kernel.h"
#include "crypto/pow.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"
#include "types/fatal.h"

namespace quintaros::storage::test_support {

inline constexpr uint64_t kStartTime = 1'700'000'000;
constexpr uint64_t time_at(uint64_t height) { return kStartTime + 60 * (height + 1); }

struct Wallet {
  crypto::WalletKeys keys;
  crypto::Address address;
  static Wallet from_byte(uint8_t b);
};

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

inline Wallet Wallet::from_byte(uint8_t b) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  auto keys = crypto::WalletKeys::from_seed(seed);
  auto address = keys.address();
  return Wallet{std::move(keys), address};
}

inline Block mine_next(const Chain& chain, const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& txs,
                uint64_t salt) {
  auto tmpl = chain.build_template(miner, txs, time_at(chain.next_height()) + salt);
  if (!tmpl) fatal("test chain: template: " + tmpl.error().to_string());
  auto& header = tmpl->block.header;
  const auto pre = header.pow_preimage();
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
  auto found = crypto::pow::mine_parallel(pre.bytes, header.difficulty, 0, consensus::pow_params(chain.network()),
                                          threads, [] { return false; });
  if (!found) fatal("test chain: no nonce");
  header.nonce = found->nonce;
  return std::move(tmpl->block);
}

namespace detail {

// A transaction that spends the oldest matured coinbase output of `w` back to `w`.
inline std::optional<ledger::tx::Transaction> self_spend(const Chain& chain, const Wallet& w) {
  const auto& params = consensus::params_for(chain.network());
  const ByteSpan tag = as_bytes(params.network_tag);
  for (const Block& b : chain.blocks()) {
    if (b.header.height + params.coinbase_maturity >= chain.next_height()) break;
    for (const auto& o : b.body.outputs) {
      if (!chain.ledger().utxos.contains(o.commit.bytes)) continue;
      auto s = crypto::stealth::scan_output(w.keys.scan_secret(), w.address.spend_public, o);
      if (!s) continue;
      const uint64_t fee = 1'000'000;
      const uint64_t amount = s->value / 2;
      auto pay = crypto::stealth::create_output(w.address, amount, {}, tag);
      auto back = crypto::stealth::create_output(w.address, s->value - amount - fee, {}, tag);
      if (!pay || !back) fatal("test chain: output");
      ledger::tx::Transaction tx;
      tx.version = 2;
      ledger::tx::Input in;
      in.commit = o.commit;
      const crypto::Scalar one_time = s->one_time_secret(w.keys.spend_secret());
      in.sig = crypto::schnorr::sign(one_time, crypto::Point::base(), ledger::tx::input_message(in.commit));
      const crypto::Scalar input_secret = crypto::Scalar::from_u64(0x5707e000 + b.header.height);
      auto key = crypto::binding::sign_input_key(in.commit.bytes, input_secret, one_time);
      in.input_key = key.input_key;
      in.key_sig = key.key_sig;
      tx.inputs.push_back(in);
      tx.outputs = {pay->output, back->output};
      auto kernel = crypto::kernel::make(crypto::KernelFeature::Plain, fee, 0, 0, pay->blind + back->blind - s->blind);
      crypto::kernel::add_stealth(kernel, input_secret - pay->ephemeral_secret - back->ephemeral_secret);
      tx.kernels.push_back(kernel);
      return tx;
    }
  }
  return std::nullopt;
}

}  // namespace detail

inline void extend_to(Chain& chain, const Wallet& miner_wallet, uint64_t count, bool with_txs, uint64_t salt) {
  while (chain.block_count() < count) {
    const uint64_t h = chain.next_height();
    std::vector<ledger::tx::Transaction> txs;
    if (with_txs && h >= chain.binding_fork_height()) {
      if (auto tx = detail::self_spend(chain, miner_wallet)) txs.push_back(std::move(*tx));
    }
    auto r = chain.apply_block_inner(mine_next(chain, miner_wallet.address, txs, salt), time_at(h) + salt, std::nullopt);
    if (!r) fatal("test chain: height " + std::to_string(h) + ": " + r.error().to_string());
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
  if (!chain) fatal("test chain: " + chain.error().to_string());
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
    if (auto r = c->apply_stored_block(std::move(b)); !r) fatal("test chain: linked block refused: " + r.error().to_string());
  }
  return std::move(*c);
}

}  // namespace quintaros::storage::test_support
