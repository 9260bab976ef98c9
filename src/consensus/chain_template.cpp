// Block templates: the next block for a miner, built on a copy of the ledger.
#include <algorithm>
#include <set>

#include "consensus/chain.h"
#include "consensus/difficulty.h"
#include "crypto/kernel.h"
#include "crypto/scalar.h"
#include "crypto/stealth.h"
#include "ledger/fees.h"
#include "types/json_writer.h"

namespace quintaros::consensus {

namespace {

// Compact JSON length of a transaction: what one template may carry is budgeted in it.
size_t template_size(const ledger::tx::Transaction& tx) { return types::to_json_string(tx).size(); }

// Sum mod l of the offsets the transactions carry (a non-canonical one counts as 0);
// none when no transaction carries one.
template <class Get>
std::optional<types::Bytes32> sum_offsets(const std::vector<ledger::tx::Transaction>& txs, Get get) {
  bool any = false;
  crypto::Scalar sum = crypto::Scalar::zero();
  for (const auto& tx : txs) {
    const std::optional<types::Bytes32>& off = get(tx);
    if (!off) continue;
    any = true;
    if (auto s = crypto::Scalar::from_canonical(std::span<const uint8_t, 32>(*off))) sum += *s;
  }
  if (!any) return std::nullopt;
  return sum.to_bytes();
}

}  // namespace

std::expected<BlockTemplate, ConsensusError> Chain::build_template(const crypto::Address& miner,
                                                                   const std::vector<ledger::tx::Transaction>& txs,
                                                                   uint64_t now) const {
  const uint64_t h = next_height();
  const uint64_t s = subsidy(h);
  uint64_t fees = 0;
  for (const auto& tx : txs) fees += ledger::fee_sum_wrapping(tx.kernels);  // modulo 2^64, as the ledger sums it
  const uint64_t reward = expected_reward(s, fees);
  const types::ByteSpan tag = types::as_bytes(params_for(network_).network_tag);

  auto coinbase = crypto::stealth::create_coinbase_output(miner, reward, tag);
  if (!coinbase) return std::unexpected(ConsensusError::coinbase(coinbase.error()));
  // The kernel excess opens the coinbase commitment less its public value; from the
  // binding fork the stealth excess -r·B balances the output's ephemeral key r·B.
  crypto::TxKernel kernel = crypto::kernel::make(crypto::KernelFeature::Coinbase, 0, reward, h, coinbase->blind);
  if (h >= binding_fork_height()) crypto::kernel::add_stealth(kernel, -coinbase->ephemeral_secret);

  Block block;
  auto& body = block.body;
  for (const auto& tx : txs) {
    body.inputs.insert(body.inputs.end(), tx.inputs.begin(), tx.inputs.end());
    body.outputs.insert(body.outputs.end(), tx.outputs.begin(), tx.outputs.end());
    body.kernels.insert(body.kernels.end(), tx.kernels.begin(), tx.kernels.end());
  }
  body.outputs.push_back(coinbase->output);
  body.kernels.push_back(kernel);
  body.stealth_offset = sum_offsets(txs, [](const auto& tx) -> const std::optional<types::Bytes32>& { return tx.stealth_offset; });
  body.kernel_offset = sum_offsets(txs, [](const auto& tx) -> const std::optional<types::Bytes32>& { return tx.kernel_offset; });
  if (h < binding_fork_height()) strip_binding_fields(body);
  body.canonicalise();

  ledger::LedgerState after = ledger_;
  if (auto r = after.apply_block(body, h, s, tag); !r) return std::unexpected(ConsensusError::ledger(r.error()));

  BlockHeader& hdr = block.header;
  hdr.version = kProtocolVersion;
  hdr.height = h;
  hdr.prev_hash = tip_hash();
  hdr.utxo_root = after.utxo_root(root_workers_).bytes;
  hdr.kernel_sum = after.kernel_acc.kernel_sum;
  hdr.body_root = body.hash();
  const auto mtp = median_time_past();
  hdr.timestamp_unix = mtp ? std::max(now, *mtp + 1) : now;
  hdr.difficulty = next_difficulty();
  hdr.nonce = 0;
  hdr.reward_darks = reward;
  template_fold_.held = std::make_unique<TemplateFold>(
      TemplateFold{hdr.prev_hash, h, hdr.body_root, after.utxos.release_fold()});
  return BlockTemplate{std::move(block), hdr.prev_hash};
}

std::expected<std::pair<BlockTemplate, std::vector<std::string>>, ConsensusError> Chain::build_template_filtering(
    const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& candidates, uint64_t now) const {
  const uint64_t h = next_height();
  const bool binding = h >= binding_fork_height();
  const types::ByteSpan tag = types::as_bytes(params_for(network_).network_tag);
  const BlockLimits& limits = limits_at(network_, h);

  std::vector<std::string> refused;
  std::vector<ledger::tx::Transaction> kept;
  std::set<types::Bytes32> taken;
  size_t inputs = 0, outputs = 1, kernels = 1;  // the coinbase's output and kernel
  size_t bytes = 0;
  for (const auto& tx : candidates) {
    const size_t size = template_size(tx);
    if (size > kTemplateTxBytesBudget || !tx.verify_stateless_rules(tag, binding) || !ledger_.check_tx_state(tx, h)) {
      refused.push_back(tx.txid().to_string());
      continue;
    }
    const bool conflict = std::any_of(tx.inputs.begin(), tx.inputs.end(),
                                      [&](const auto& in) { return taken.contains(in.commit.bytes); });
    if (conflict || inputs + tx.inputs.size() > limits.max_inputs || outputs + tx.outputs.size() > limits.max_outputs ||
        kernels + tx.kernels.size() > limits.max_kernels || bytes + size > kTemplateTxBytesBudget) {
      continue;  // valid, only not in this block: it stays in the pool
    }
    for (const auto& in : tx.inputs) taken.insert(in.commit.bytes);
    inputs += tx.inputs.size();
    outputs += tx.outputs.size();
    kernels += tx.kernels.size();
    bytes += size;
    kept.push_back(tx);
  }

  auto built = build_template(miner, kept, now);
  if (built) return std::pair{std::move(*built), std::move(refused)};
  // Something only the whole block shows (the coinbase, a cross-transaction clash):
  // re-add one at a time and refuse each one whose addition breaks the build.
  std::vector<ledger::tx::Transaction> good;
  for (const auto& tx : kept) {
    good.push_back(tx);
    if (!build_template(miner, good, now)) {
      good.pop_back();
      refused.push_back(tx.txid().to_string());
    }
  }
  auto last = build_template(miner, good, now);
  if (!last) return std::unexpected(last.error());
  return std::pair{std::move(*last), std::move(refused)};
}

std::expected<Block, ConsensusError> Chain::mine_block(const crypto::Address& miner, uint64_t now, size_t threads,
                                                       const crypto::pow::StopFn& stop) {
  // A stop already asked for costs no template and no hash.
  if (stop()) return std::unexpected(ConsensusError::mining_stopped());
  auto tmpl = build_template(miner, {}, now);
  if (!tmpl) return std::unexpected(tmpl.error());
  Block block = std::move(tmpl->block);
  const types::Hash256 preimage = block.header.pow_preimage();
  const auto found =
      crypto::pow::mine_parallel(preimage.bytes, block.header.difficulty, 0, pow_params(network_), threads, stop);
  if (!found) return std::unexpected(ConsensusError::mining_stopped());
  block.header.nonce = found->nonce;
  if (auto r = apply_block_inner(block, now, std::nullopt); !r) return std::unexpected(r.error());
  return block;
}

}  // namespace quintaros::consensus
