#include "chain_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/binding.h"
#include "crypto/kernel.h"
#include "crypto/ristretto.h"
#include "crypto/schnorr.h"

namespace quintaros::consensus::test_support {

Wallet Wallet::from_byte(uint8_t b) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  auto keys = crypto::WalletKeys::from_seed(seed);
  auto address = keys.address();
  return Wallet{std::move(keys), address};
}

std::vector<Owned> owned_outputs(const Chain& chain, const Wallet& wallet) {
  std::vector<Owned> out;
  for (const Block& b : chain.blocks()) {
    for (const auto& o : b.body.outputs) {
      if (!chain.ledger().utxos.contains(o.commit.bytes)) continue;
      if (auto s = crypto::stealth::scan_output(wallet.keys.scan_secret(), wallet.address.spend_public, o)) {
        out.push_back(Owned{o, *s, b.header.height});
      }
    }
  }
  return out;
}

ledger::tx::Transaction spend(const Wallet& from, const Owned& coin, const crypto::Address& to, uint64_t amount,
                              uint64_t fee, bool bound, types::NetworkId network) {
  const ByteSpan tag = as_bytes(params_for(network).network_tag);
  const uint64_t change = coin.scanned.value - amount - fee;
  auto pay = crypto::stealth::create_output(to, amount, {}, tag);
  auto back = crypto::stealth::create_output(from.address, change, {}, tag);
  EXPECT_TRUE(pay && back);

  ledger::tx::Transaction tx;
  tx.version = 2;
  ledger::tx::Input in;
  in.commit = coin.output.commit;
  const crypto::Scalar one_time = coin.scanned.one_time_secret(from.keys.spend_secret());
  in.sig = crypto::schnorr::sign(one_time, crypto::Point::base(), ledger::tx::input_message(in.commit));
  std::optional<crypto::Scalar> input_secret;
  if (bound) {
    input_secret = crypto::Scalar::from_u64(0x5eed0000 + coin.height);
    auto k = crypto::binding::sign_input_key(in.commit.bytes, *input_secret, one_time);
    in.input_key = k.input_key;
    in.key_sig = k.key_sig;
  }
  tx.inputs.push_back(in);
  tx.outputs = {pay->output, back->output};
  // Amounts: excess blind = Σ output blinds − input blind.
  const crypto::Scalar excess = pay->blind + back->blind - coin.scanned.blind;
  auto kernel = crypto::kernel::make(crypto::KernelFeature::Plain, fee, 0, 0, excess);
  // Keys: input key − ephemeral keys = stealth excess (no stealth offset).
  if (bound) crypto::kernel::add_stealth(kernel, *input_secret - pay->ephemeral_secret - back->ephemeral_secret);
  tx.kernels.push_back(kernel);
  return tx;
}

void solve(BlockHeader& header) {
  const auto pre = header.pow_preimage();
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  auto found = crypto::pow::mine_parallel(pre.bytes, header.difficulty, 0, crypto::pow::PowParams::for_network(types::NetworkId::Devnet),
                                          threads, [] { return false; });
  ASSERT_TRUE(found.has_value());
  header.nonce = found->nonce;
}

Block mine_next(const Chain& chain, const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& txs) {
  auto tmpl = chain.build_template(miner, txs, time_at(chain.next_height()));
  EXPECT_TRUE(tmpl.has_value()) << tmpl.error().to_string();
  if (!tmpl) return {};
  solve(tmpl->block.header);
  return std::move(tmpl->block);
}

void extend_to(Chain& chain, const crypto::Address& miner, uint64_t count) {
  while (chain.block_count() < count) {
    const uint64_t h = chain.next_height();
    auto r = chain.apply_block_inner(mine_next(chain, miner), time_at(h), std::nullopt);
    ASSERT_TRUE(r.has_value()) << "height " << h << ": " << r.error().to_string();
  }
}

}  // namespace quintaros::consensus::test_support
