/*
 * Adapts whole blocks to the header-only proof-of-work check and clears optional binding fields
 * from a body in place.
 */
#include "consensus/blocks.h"

namespace quintaros::consensus {

std::vector<PowVerdict> precheck_pow(const std::vector<Block>& blocks, const crypto::pow::PowParams& params,
                                     size_t thread_limit, const crypto::pow::StopFn& stop) {
  // Copies only the headers, in block order, so verdict i belongs to blocks[i] and no body is
  // duplicated.
  std::vector<BlockHeader> headers;
  headers.reserve(blocks.size());
  for (const Block& b : blocks) headers.push_back(b.header);
  return precheck_pow_headers(headers, params, thread_limit, stop);
}

std::vector<PowVerdict> precheck_pow(const std::vector<Block>& blocks, const crypto::pow::PowParams& params,
                                     size_t thread_limit) {
  return precheck_pow(blocks, params, thread_limit, crypto::pow::never_stop);
}

// Resetting an empty field does nothing, so a second call leaves the body unchanged.
void strip_binding_fields(ledger::aggregate::BlockBody& body) {
  for (auto& in : body.inputs) {
    in.input_key.reset();
    in.key_sig.reset();
  }
  for (auto& k : body.kernels) {
    k.stealth_excess.reset();
    k.stealth_sig.reset();
  }
  body.stealth_offset.reset();
  body.kernel_offset.reset();
}

}  // namespace quintaros::consensus
