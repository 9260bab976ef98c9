// The sums of kernel fees, one function per overflow rule. Which rule a caller needs
// depends on what reads the sum: the balance and the coinbase reward work modulo 2^64,
// the fee-range rules refuse an out-of-range fee, and ranking by fee only needs an order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/kernel.h"

namespace quintaros::ledger {

// Σ fee_darks modulo 2^64: the sum the balance equation and the coinbase reward read.
uint64_t fee_sum_wrapping(std::span<const crypto::TxKernel> kernels);

// Σ fee_darks; none when a fee exceeds kMaxKernelFeeDarks or the sum overflows.
std::optional<uint64_t> fee_sum_checked(std::span<const crypto::TxKernel> kernels);

// Σ fee_darks, UINT64_MAX when the sum overflows.
uint64_t fee_sum_saturating(std::span<const crypto::TxKernel> kernels);

}  // namespace quintaros::ledger
