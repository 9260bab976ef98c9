/*
 * Folds the fee_darks of a span of kernels into one 64-bit sum; an empty span gives zero under
 * each rule.
 */
#include "ledger/fees.h"

#include "ledger/network_rules.h"

namespace quintaros::ledger {

uint64_t fee_sum_wrapping(std::span<const crypto::TxKernel> kernels) {
  uint64_t sum = 0;
  for (const auto& k : kernels) sum += k.fee_darks;  // unsigned: wraps
  return sum;
}

std::optional<uint64_t> fee_sum_checked(std::span<const crypto::TxKernel> kernels) {
  uint64_t sum = 0;
  for (const auto& k : kernels) {
    // A fee equal to kMaxKernelFeeDarks passes; a larger one is refused even when the sum would
    // still fit.
    if (k.fee_darks > kMaxKernelFeeDarks || __builtin_add_overflow(sum, k.fee_darks, &sum)) return std::nullopt;
  }
  return sum;
}

uint64_t fee_sum_saturating(std::span<const crypto::TxKernel> kernels) {
  uint64_t sum = 0;
  for (const auto& k : kernels) {
    if (__builtin_add_overflow(sum, k.fee_darks, &sum)) return UINT64_MAX;
  }
  return sum;
}

}  // namespace quintaros::ledger
