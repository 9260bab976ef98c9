/*
 * Splits the checking of a run in two: run_inputs copies the few facts needed out of the chain,
 * and check_run feeds that copy to a CryptoAhead pipeline and collects its verdicts in block
 * order, without touching the chain again.
 */
#include "consensus/run_verdicts.h"

#include <algorithm>

#include "consensus/chain.h"
#include "consensus/detail/crypto_ahead.h"
#include "consensus/params.h"

namespace quintaros::consensus {

void RunVerdicts::drop_front(size_t n) {
  // Clamped because either list may hold fewer than n verdicts, and erasing past the end is
  // undefined.
  pow.erase(pow.begin(), pow.begin() + static_cast<std::ptrdiff_t>(std::min(n, pow.size())));
  bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(std::min(n, bodies.size())));
}

RunInputs run_inputs(const Chain& chain, std::span<const Block> blocks) {
  RunInputs in;
  in.network = chain.network();
  in.binding_fork_height = chain.ledger().binding_fork_height;
  const auto& utxos = chain.ledger().utxos;
  for (const Block& b : blocks) {
    for (const auto& input : b.body.inputs) {
      // An input whose output is not in the chain's set, such as one created earlier in this same
      // run, gets no entry, so the lookup in check_run answers none for it.
      if (const auto* entry = utxos.get(input.commit.bytes)) in.held_keys.emplace(input.commit.bytes, entry->output_pk);
    }
  }
  return in;
}

RunVerdicts check_run(std::span<const Block> blocks, const RunInputs& inputs, size_t threads) {
  RunVerdicts out;
  if (blocks.empty()) return out;
  const auto& keys = inputs.held_keys;
  detail::CryptoAhead ahead(
      blocks, [fork = inputs.binding_fork_height](uint64_t height) { return height >= fork; },
      types::as_bytes(params_for(inputs.network).network_tag), threads > 1 ? threads : 0, pow_params(inputs.network),
      [&keys](const types::Bytes32& commitment) -> std::optional<types::Bytes32> {
        auto it = keys.find(commitment);
        if (it == keys.end()) return std::nullopt;
        return it->second;
      });
  out.pow.reserve(blocks.size());
  out.bodies.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    out.bodies.push_back(*ahead.get(i));
    out.pow.push_back(*ahead.pow_verdict(i));
  }
  return out;
}

}  // namespace quintaros::consensus
