/*
 * Scans a chain's stored blocks for the outputs a wallet can still spend, and builds a payment
 * from one such coin, with or without its binding fields.
 */
#include "chain_fixture.h"

#include "consensus/blocks.h"

namespace quintaros::consensus::test_support {

std::vector<Owned> owned_outputs(const Chain& chain, const Wallet& wallet) {
  std::vector<Owned> out;
  for (const Block& b : chain.blocks()) {
    for (const auto& o : b.body.outputs) {
      // A spent output is still in its block but gone from the UTXO set; testing that first also
      // saves a scan.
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
  ledger::tx::Transaction tx = testing::pay(from, coin.output, to, amount, fee, network);
  if (!bound) {
    // What the chain strips from a block below the binding fork.
    ledger::aggregate::BlockBody body{std::move(tx.inputs), std::move(tx.outputs), std::move(tx.kernels),
                                      tx.stealth_offset, tx.kernel_offset};
    // Stripping works on a block body, so the transaction's parts are moved into one and back; the
    // version stays in `tx` throughout.
    strip_binding_fields(body);
    tx = {tx.version, std::move(body.inputs), std::move(body.outputs), std::move(body.kernels), body.stealth_offset,
          body.kernel_offset};
  }
  return tx;
}

}  // namespace quintaros::consensus::test_support
