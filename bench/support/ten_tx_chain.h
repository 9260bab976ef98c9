// A devnet chain shaped like a busy one for the page and sync benchmarks: every block a
// coinbase and ten transactions of one input, two outputs and one kernel. Nothing is
// mined or proved: the parts are copies of a real transaction's with the outputs the
// caller gives, and the chain takes the blocks by state-only application, which is all
// serving pages needs. Header-only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../../tests/storage/chain_fixture.h"
#include "consensus/chain.h"
#include "types/fatal.h"

namespace quintaros::bench {

inline constexpr size_t kTxsPerBlock = 10;
inline constexpr size_t kTxOutputsPerBlock = 2 * kTxsPerBlock;

// `outputs(h)` gives block h's twenty transaction outputs, their commitments distinct
// across the chain. Block h > 0 spends the first output of each of block h - 1's
// transactions.
inline consensus::Chain ten_tx_chain(uint64_t blocks, const std::function<std::vector<crypto::Output>(uint64_t)>& outputs) {
  const auto& mined = storage::test_support::devnet_chain(25, true);
  const consensus::Block* paying = nullptr;
  for (const auto& b : mined.blocks())
    if (!b.body.inputs.empty()) paying = &b;
  if (paying == nullptr) types::fatal("no transaction in the devnet chain");
  const ledger::tx::Input input = paying->body.inputs[0];
  ledger::aggregate::BlockBody coinbase = mined.blocks()[0].body;
  crypto::TxKernel kernel;
  for (const auto& k : paying->body.kernels)
    if (k.feature != crypto::KernelFeature::Coinbase) kernel = k;

  auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) types::fatal("ten-transaction chain: " + chain.error().to_string());
  std::vector<crypto::Output> previous;
  for (uint64_t h = 0; h < blocks; ++h) {
    consensus::Block b;
    b.body = coinbase;
    b.body.outputs[0].commit = crypto::Commitment::create(1, crypto::Scalar::from_u64(h + 1));
    auto txs = outputs(h);
    if (txs.size() != kTxOutputsPerBlock) types::fatal("ten-transaction chain: twenty outputs a block");
    for (size_t t = 0; t < kTxsPerBlock; ++t) {
      if (!previous.empty()) {
        ledger::tx::Input in = input;
        in.commit = previous[2 * t].commit;
        b.body.inputs.push_back(in);
      }
      b.body.kernels.push_back(kernel);
    }
    b.body.outputs.insert(b.body.outputs.end(), txs.begin(), txs.end());
    previous = std::move(txs);
    b.header.version = 8;
    b.header.height = h;
    b.header.prev_hash = chain->tip_hash();
    b.header.timestamp_unix = storage::test_support::time_at(h);
    b.header.difficulty = 60;
    b.header.body_root = b.body.hash();
    if (auto r = chain->apply_stored_block(std::move(b)); !r) types::fatal("ten-transaction chain: " + r.error().to_string());
  }
  return std::move(*chain);
}

}  // namespace quintaros::bench
