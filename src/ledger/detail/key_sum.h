// key_balance with the kernels' stealth excesses already verified, so callers that must
// verify them first (in their own order) do not verify each twice. An empty
// `verified_excesses` verifies them here, as key_balance does.
#pragma once

#include "ledger/tx.h"

namespace quintaros::ledger::tx::detail {

std::expected<void, TxError> key_balance_with(std::span<const Input> inputs, std::span<const Output> outputs,
                                              const std::optional<types::Bytes32>& stealth_offset,
                                              std::span<const TxKernel> kernels,
                                              std::span<const crypto::Point> verified_excesses);

// The same with the input keys and the outputs' ephemeral keys already decoded, in list
// order (none where absent or not a point): the same errors in the same order.
std::expected<void, TxError> key_balance_decoded(std::span<const Input> inputs,
                                                 std::span<const std::optional<crypto::Point>> input_keys,
                                                 std::span<const std::optional<crypto::Point>> ephemeral_keys,
                                                 const std::optional<types::Bytes32>& stealth_offset,
                                                 std::span<const TxKernel> kernels,
                                                 std::span<const crypto::Point> verified_excesses);

}  // namespace quintaros::ledger::tx::detail
