/*
 * Mines a short devnet chain with a known payment in it, once per process, and alters the proof of
 * work of single blocks for tests. The two fixed wallets come first, since the mining step pays to
 * them and spends from one. The first call for the chain mines it and later calls return the same
 * blocks. That shared vector is const, so a test copies a block before it re-solves or spoils it.
 */
#include "chain_fixture.h"

#include "consensus/params.h"
#include "crypto/pow.h"
#include "ledger/builder.h"
#include "types/bytes.h"
#include "types/fatal.h"

namespace quintaros::till_app::testing {

namespace q = quintaros::testing;

const q::Wallet& payer() {
  static const q::Wallet w = q::Wallet::from_byte(1);
  return w;
}

const q::Wallet& till_wallet() {
  static const q::Wallet w = q::Wallet::from_byte(2);
  return w;
}

namespace {

std::vector<consensus::Block> mine() {
  auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) types::fatal("test chain: " + chain.error().to_string());
  // This leaves blocks 0 to 10, so the next block mined, the one with the payment, gets height 11.
  q::extend_to(*chain, payer().address, kPaidHeight, 0, q::mining_threads(2));
  const crypto::Output& coin = chain->blocks().front().body.outputs.front();
  // Spending the coin needs its blinding factor, its value and a one-time secret, all obtained
  // through this scan.
  auto mine_out = crypto::stealth::scan_output(payer().keys.scan_secret(), payer().address.spend_public, coin);
  if (!mine_out) types::fatal("test chain: the coin is not the payer's");
  const ledger::builder::Spendable input(coin.commit, mine_out->blind,
                                         mine_out->one_time_secret(payer().keys.spend_secret()), mine_out->value);
  auto tx =
      ledger::builder::build_payment({&input, 1}, till_wallet().address, kPaidDarks, 100'000, types::as_bytes("inv-7"),
                                     payer().address, consensus::params_for(types::NetworkId::Devnet).network_tag);
  if (!tx) types::fatal("test payment: " + tx.error().to_string());
  q::mine_and_apply(*chain, payer().address, {*tx}, 0, q::mining_threads(2));
  q::mine_and_apply(*chain, till_wallet().address, {}, 0, q::mining_threads(2));
  q::mine_and_apply(*chain, payer().address, {}, 0, q::mining_threads(2));
  return {chain->blocks().begin(), chain->blocks().end()};
}

}  // namespace

const std::vector<consensus::Block>& mined_chain() {
  static const std::vector<consensus::Block> blocks = mine();
  return blocks;
}

void resolve(consensus::Block& block) { q::solve(block.header, types::NetworkId::Devnet, q::mining_threads(2)); }

// The nonce moves at least once, even if the block already failed. The preimage can be taken
// before the loop because the nonce is handed to the hasher separately.
void spoil_pow(consensus::Block& block) {
  crypto::pow::PowHasher hasher(consensus::pow_params(types::NetworkId::Devnet));
  const auto pre = block.header.pow_preimage();
  do {
    ++block.header.nonce;
  } while (crypto::pow::meets_difficulty(hasher.hash(pre.bytes, block.header.nonce), block.header.difficulty));
}

}  // namespace quintaros::till_app::testing
