// Why a transaction fails the rules it must pass on its own. One fixed message per
// variant; the order of the variants is fixed as well.
#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace quintaros::ledger::tx {

// Values count from 0 in the order written, so BindingFieldsMissing is 0 and
// InvalidSenderSignature is 24. A variant put in the middle shifts those after it: one added
// before KeyBalance would move that from 4 to 5. The order is not that of the checks, since
// verify_stateless_rules tests for TooManyInputs, 9, first.
enum class TxError : uint8_t {
  BindingFieldsMissing,
  MalformedInputKey,
  // Like InvalidInputSignature, this is not a result of verify_stateless_rules. Both concern the
  // spent one-time key, and the matching checks in Transaction answer with a bool, which leaves
  // the choice of variant to their caller.
  InvalidInputKeySignature,
  InvalidStealthExcess,
  KeyBalance,
  MalformedOffset,
  FeeOutOfRange,
  KernelOffsetBeforeFork,
  CoinbaseOutputOutsideCoinbase,
  TooManyInputs,
  TooManyOutputs,
  NoOutputs,
  InvalidKernelCount,
  DuplicateInput,
  DuplicateOutput,
  MalformedCommitment,
  MalformedOutputKey,
  MultipleCoinbaseKernels,
  CoinbaseSpendsInputs,
  MalformedKernel,
  InvalidRangeProof,
  InvalidKernelSignature,
  Unbalanced,
  InvalidInputSignature,
  InvalidSenderSignature,
};

// The views point at string literals, so they never dangle. The switch has no default, which lets
// a compiler warn when a new variant lacks its message.
constexpr std::string_view message(TxError e) {
  switch (e) {
    case TxError::BindingFieldsMissing: return "binding fields missing";
    case TxError::MalformedInputKey: return "malformed input key";
    case TxError::InvalidInputKeySignature: return "invalid input key signature";
    case TxError::InvalidStealthExcess: return "missing or invalid stealth excess";
    case TxError::KeyBalance: return "key balance does not hold";
    case TxError::MalformedOffset: return "malformed offset";
    case TxError::FeeOutOfRange: return "kernel fee out of range";
    case TxError::KernelOffsetBeforeFork: return "kernel offset before the binding fork";
    case TxError::CoinbaseOutputOutsideCoinbase: return "coinbase-flagged output outside a coinbase";
    case TxError::TooManyInputs: return "too many inputs";
    case TxError::TooManyOutputs: return "too many outputs";
    case TxError::NoOutputs: return "transaction has no outputs";
    case TxError::InvalidKernelCount: return "invalid kernel count";
    case TxError::DuplicateInput: return "duplicate input within transaction";
    case TxError::DuplicateOutput: return "duplicate output commitment";
    case TxError::MalformedCommitment: return "malformed commitment";
    case TxError::MalformedOutputKey: return "malformed one-time output key";
    case TxError::MultipleCoinbaseKernels: return "more than one coinbase kernel";
    case TxError::CoinbaseSpendsInputs: return "coinbase must not spend inputs";
    case TxError::MalformedKernel: return "malformed kernel";
    case TxError::InvalidRangeProof: return "invalid range proof";
    case TxError::InvalidKernelSignature: return "invalid kernel excess signature";
    case TxError::Unbalanced: return "transaction does not balance";
    case TxError::InvalidInputSignature: return "invalid input signature";
    case TxError::InvalidSenderSignature: return "invalid output sender signature";
  }
  // Reached only by a value that is no variant, such as 25 cast to TxError; the text is the same
  // as for variant 0.
  return "binding fields missing";
}
inline std::string to_string(TxError e) { return std::string(message(e)); }

}  // namespace quintaros::ledger::tx

// Inheriting from the string_view formatter brings its parse along, so width and alignment, as in
// {:>40}, work on an error as they do on its text.
template <>
struct fmt::formatter<quintaros::ledger::tx::TxError> : fmt::formatter<std::string_view> {
  auto format(quintaros::ledger::tx::TxError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quintaros::ledger::tx::message(e), ctx);
  }
};
