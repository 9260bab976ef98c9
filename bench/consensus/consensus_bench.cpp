// Block application and template building on a devnet chain whose first 60 coinbase
// outputs have matured; the chain is mined once, outside every timed loop.
#include <benchmark/benchmark.h>

#include <thread>

#include "consensus/chain.h"
#include "consensus/mempool.h"
#include "crypto/binding.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"
#include "types/fatal.h"

namespace {

using namespace quintaros;
using namespace quintaros::consensus;
using types::NetworkId;

constexpr uint64_t kStart = 1'700'000'000;
uint64_t time_at(uint64_t h) { return kStart + 60 * (h + 1); }

const crypto::WalletKeys& keys() {
  static const crypto::WalletKeys k = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(5);
    return crypto::WalletKeys::from_seed(seed);
  }();
  return k;
}

void solve(BlockHeader& h) {
  const auto pre = h.pow_preimage();
  auto found = crypto::pow::mine_parallel(pre.bytes, h.difficulty, 0, pow_params(NetworkId::Devnet),
                                          std::max(1u, std::thread::hardware_concurrency()), [] { return false; });
  h.nonce = found->nonce;
}

// A bound two-output spend of one of our coinbase outputs.
ledger::tx::Transaction spend(const crypto::Output& coin, uint64_t seed) {
  const auto address = keys().address();
  const ByteSpan tag = as_bytes(params_for(NetworkId::Devnet).network_tag);
  auto mine = crypto::stealth::scan_output(keys().scan_secret(), address.spend_public, coin);
  if (!mine) fatal("benchmark coin is not ours");
  const uint64_t fee = 200'000;
  auto a = crypto::stealth::create_output(address, 1000, {}, tag);
  auto b = crypto::stealth::create_output(address, mine->value - 1000 - fee, {}, tag);
  const crypto::Scalar k = mine->one_time_secret(keys().spend_secret());
  const crypto::Scalar input_secret = crypto::Scalar::from_u64(seed + 11);
  ledger::tx::Transaction tx;
  ledger::tx::Input in;
  in.commit = coin.commit;
  in.sig = crypto::schnorr::sign(k, crypto::Point::base(), ledger::tx::input_message(in.commit));
  auto bind = crypto::binding::sign_input_key(in.commit.bytes, input_secret, k);
  in.input_key = bind.input_key;
  in.key_sig = bind.key_sig;
  tx.inputs = {in};
  tx.outputs = {a->output, b->output};
  auto kernel = crypto::kernel::make(crypto::KernelFeature::Plain, fee, 0, 0, a->blind + b->blind - mine->blind);
  crypto::kernel::add_stealth(kernel, input_secret - a->ephemeral_secret - b->ephemeral_secret);
  tx.kernels = {kernel};
  return tx;
}

struct Setup {
  Chain chain = *Chain::new_fair(NetworkId::Devnet);
  std::vector<ledger::tx::Transaction> pool;
  Setup() {
    for (uint64_t h = 0; h < 60; ++h) {
      auto t = chain.build_template(keys().address(), {}, time_at(h));
      solve(t->block.header);
      if (!chain.apply_block_inner(t->block, time_at(h), std::nullopt)) fatal("benchmark chain refused a block");
    }
    for (uint64_t h = 0; h < 50; ++h) {
      for (const auto& o : chain.blocks()[h].body.outputs) {
        if (o.features == crypto::OutputFeature::Coinbase) pool.push_back(spend(o, h));
      }
    }
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void BM_ApplyBlockInner(benchmark::State& state) {
  const Setup& s = setup();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<ledger::tx::Transaction> txs(s.pool.begin(), s.pool.begin() + static_cast<std::ptrdiff_t>(n));
  auto t = s.chain.build_template(keys().address(), txs, time_at(60));
  if (!t) fatal("benchmark template refused");
  Block block = t->block;
  solve(block.header);
  for (auto _ : state) {
    state.PauseTiming();
    Chain c = s.chain;
    Block b = block;
    state.ResumeTiming();
    auto r = c.apply_block_inner(std::move(b), time_at(60), std::nullopt);
    if (!r) fatal("benchmark block refused");
    benchmark::DoNotOptimize(c);
  }
  state.counters["txs"] = static_cast<double>(n);
}
BENCHMARK(BM_ApplyBlockInner)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_BuildTemplateFrom50PoolTxs(benchmark::State& state) {
  const Setup& s = setup();
  Mempool pool;
  for (const auto& tx : s.pool) pool.insert_checked(tx, time_at(59));
  for (auto _ : state) {
    auto t = s.chain.build_template(keys().address(), pool.select_for_block(), time_at(60));
    if (!t) fatal("benchmark template refused");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BuildTemplateFrom50PoolTxs)->Unit(benchmark::kMillisecond);

}  // namespace
