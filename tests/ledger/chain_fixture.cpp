/*
 * Builds spendable coins, transactions and blocks for the test ledger held in the fixture.
 * next_body makes a coinbase for the next height and joins it with the given transactions through
 * merge; mine applies the result and keeps the coinbase coin, which mature_coin later hands out
 * for spend_tx. Both transaction builders make the kernel from the blinds left over, so those must
 * be summed before the kernel exists. Fresh scalars come from one process-wide counter, so their
 * values depend on the order of calls.
 */
#include "chain_fixture.h"

#include <atomic>
#include <stdexcept>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"

namespace quintaros::ledger::testing {

using crypto::Scalar;

// Each call takes the next counter value and hashes it twice, with "0" and "1" after it, to fill
// the 64 bytes that from_wide turns into a scalar. The counter is atomic, so concurrent callers
// still get different numbers.
Scalar test_scalar() {
  static std::atomic<uint64_t> counter{0};
  const auto n = types::le64(counter.fetch_add(1));
  const auto lo = crypto::hash_multi("test:ledger:scalar", {n, types::as_bytes("0")});
  const auto hi = crypto::hash_multi("test:ledger:scalar", {n, types::as_bytes("1")});
  std::array<uint8_t, 64> wide;
  std::copy(lo.begin(), lo.end(), wide.begin());
  std::copy(hi.begin(), hi.end(), wide.begin() + 32);
  return Scalar::from_wide(wide);
}

namespace {

crypto::WalletKeys make_wallet() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  return crypto::WalletKeys::from_seed(seed);
}

// Scanning with the wallet's own keys yields the one-time secret that spend_tx later signs with;
// the blind and value come from the creation result. An output that does not scan throws, since no
// spendable coin could be made from it.
Coin own(const crypto::WalletKeys& w, const crypto::stealth::CreatedOutput& made) {
  auto scanned = crypto::stealth::scan_output(w.scan_secret(), w.address().spend_public, made.output);
  if (!scanned) throw std::logic_error("fixture output does not scan");
  return Coin{made.output, made.blind, scanned->one_time_secret(w.spend_secret()), made.value};
}

// An absent offset stays absent instead of becoming zero, so merge can tell the two apart.
std::optional<Scalar> scalar_of(const std::optional<types::Bytes32>& b) {
  if (!b) return std::nullopt;
  return Scalar::from_canonical(std::span<const uint8_t, 32>(*b));
}

}  // namespace

ChainFixture::ChainFixture() : wallet(make_wallet()) {}

Transaction ChainFixture::coinbase_tx(uint64_t h, uint64_t reward, bool bind, std::vector<Coin>* made,
                                      const Scalar& excess_shift) const {
  auto created = crypto::stealth::create_coinbase_output(wallet.address(), reward, devnet_context());
  if (!created) throw std::runtime_error("coinbase output");
  Transaction t;
  t.version = 2;
  t.outputs.push_back(created->output);
  auto k = crypto::kernel::make(crypto::KernelFeature::Coinbase, 0, reward, h, created->blind + excess_shift);
  if (bind) {
    // −r = s + e: the output's ephemeral key is balanced by the offset and the stealth excess.
    const Scalar e = test_scalar();
    crypto::kernel::add_stealth(k, e);
    t.stealth_offset = (Scalar::zero() - created->ephemeral_secret - e).to_bytes();
  }
  t.kernels.push_back(k);
  if (made) made->push_back(own(wallet, *created));
  return t;
}

Transaction ChainFixture::spend_tx(const std::vector<Coin>& inputs, const std::vector<uint64_t>& values,
                                   const TxOptions& options, std::vector<Coin>* made) const {
  Transaction t;
  t.version = 2;
  Scalar blind_sum, key_sum;  // Σ output blinds − Σ input blinds; Σ input secrets − Σ ephemeral secrets
  for (const Coin& c : inputs) {
    tx::Input in;
    in.commit = c.output.commit;
    in.sig = crypto::schnorr::sign(c.one_time_secret, crypto::generator_b(), tx::input_message(c.output.commit));
    if (options.bind) {
      // Only this fresh secret enters key_sum, not the coin's one-time secret, so the stealth
      // offset has a new value to balance for each bound input.
      const Scalar a = test_scalar();
      auto key = crypto::binding::sign_input_key(c.output.commit.bytes, a, c.one_time_secret);
      in.input_key = key.input_key;
      in.key_sig = key.key_sig;
      key_sum += a;
    }
    blind_sum -= c.blind;
    t.inputs.push_back(in);
  }
  for (uint64_t v : values) {
    auto created = options.coinbase_flag
                       ? crypto::stealth::create_coinbase_output(wallet.address(), v, devnet_context())
                       : crypto::stealth::create_output(wallet.address(), v, types::as_bytes("fixture"), devnet_context());
    if (!created) throw std::runtime_error("output");
    t.outputs.push_back(created->output);
    blind_sum += created->blind;
    key_sum -= created->ephemeral_secret;
    if (made) made->push_back(own(wallet, *created));
  }
  // What is taken out of the blind is published as the offset, so the two still add up: with a
  // blind sum of 9 and o of 4, the kernel is left with 5.
  if (options.kernel_offset) {
    const Scalar o = test_scalar();
    t.kernel_offset = o.to_bytes();
    blind_sum -= o;
  }
  // The kernel is Plain with a reward of 0 even when coinbase_flag is set, so that option gives
  // Coinbase-flagged outputs without a coinbase kernel.
  auto k = crypto::kernel::make(crypto::KernelFeature::Plain, options.fee, 0, options.lock_height,
                                blind_sum + options.excess_shift);
  if (options.bind) {
    const Scalar e = test_scalar();
    crypto::kernel::add_stealth(k, e);
    t.stealth_offset = (key_sum - e).to_bytes();
  }
  t.kernels.push_back(k);
  return t;
}

BlockBody merge(const std::vector<Transaction>& txs) {
  BlockBody body;
  std::optional<Scalar> stealth, kernel;
  for (const Transaction& t : txs) {
    body.inputs.insert(body.inputs.end(), t.inputs.begin(), t.inputs.end());
    body.outputs.insert(body.outputs.end(), t.outputs.begin(), t.outputs.end());
    body.kernels.insert(body.kernels.end(), t.kernels.begin(), t.kernels.end());
    // The sum stays empty until a transaction carries an offset: offsets of 3, none and 4 give 7,
    // while no offsets at all leave the body's field unset.
    if (auto s = scalar_of(t.stealth_offset)) stealth = stealth.value_or(Scalar::zero()) + *s;
    if (auto k = scalar_of(t.kernel_offset)) kernel = kernel.value_or(Scalar::zero()) + *k;
  }
  if (stealth) body.stealth_offset = stealth->to_bytes();
  if (kernel) body.kernel_offset = kernel->to_bytes();
  body.canonicalise();
  return body;
}

BlockBody ChainFixture::next_body(const std::vector<Transaction>& txs, uint64_t subsidy, std::vector<Coin>* coinbase) const {
  const uint64_t h = ledger.height + 1;
  uint64_t fees = 0;
  for (const auto& t : txs) {
    for (const auto& k : t.kernels) fees += k.fee_darks;
  }
  // A positive subsidy is the whole reward and the fees are not added to it: subsidy 50 with fees
  // 10 pays 50, subsidy 0 with fees 10 pays 10.
  std::vector<Transaction> all = {coinbase_tx(h, subsidy > 0 ? subsidy : fees, h >= ledger.binding_fork_height, coinbase)};
  all.insert(all.end(), txs.begin(), txs.end());
  return merge(all);
}

void ChainFixture::mine(const std::vector<Transaction>& txs, uint64_t subsidy) {
  std::vector<Coin> cb;
  const BlockBody body = next_body(txs, subsidy, &cb);
  // Read before the block is applied, because the coin must be recorded with the height it was
  // mined at and ledger.height moves on with the block.
  const uint64_t h = ledger.height + 1;
  auto r = ledger.apply_block(body, h, subsidy, devnet_context());
  if (!r) throw std::runtime_error("fixture block refused: " + r.error().to_string());
  coinbase_coins.push_back({cb.at(0), h});
}

// The loop relies on each mine raising the height or throwing. A ledger already at h or above is
// left alone.
void ChainFixture::mine_to(uint64_t h) {
  while (ledger.height < h) mine();
}

// Takes the coin out of coinbase_coins, so the same entry is not handed out twice. Entries are in
// mining order, so the search starts at the oldest; with a maturity of 10, a coin from height 5
// qualifies from h = 15 on.
Coin ChainFixture::mature_coin(uint64_t h) {
  for (auto it = coinbase_coins.begin(); it != coinbase_coins.end(); ++it) {
    if (it->height + ledger.coinbase_maturity <= h) {
      Coin c = it->coin;
      coinbase_coins.erase(it);
      return c;
    }
  }
  throw std::logic_error("no mature coinbase coin");
}

}  // namespace quintaros::ledger::testing
