/*
 * Turns a LedgerError into its text: the kind picks the message, and a message with placeholders
 * fills them from the value's own fields. Those fields mean something only for the kinds whose
 * factory function set them.
 */
#include "ledger/ledger_error.h"

namespace quintaros::ledger {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a kind added without a message.
std::string LedgerError::to_string() const {
  using K = LedgerErrorKind;
  switch (kind) {
    case K::NoTransactions: return "block contains no transactions";
    case K::CoinbaseNotFirst: return "first transaction must be the coinbase";
    case K::CoinbaseNotFirstTx: return "coinbase must be the first transaction";
    case K::MultipleCoinbases: return "more than one coinbase in block";
    case K::CoinbaseInMempool: return "coinbase transaction offered to the mempool";
    // The block's own figure comes first and the expected one second: bad_reward(7, 5) reads
    // "block reward 7 does not match consensus schedule 5".
    case K::BadReward: return fmt::format("block reward {} does not match consensus schedule {}", first, second);
    case K::CapExceeded: return "minting this block would exceed the 90,000,000 TAVRO hard cap";
    case K::MissingInput: return fmt::format("input {} does not exist in the UTXO set", types::to_hex(commitment));
    case K::DoubleSpend: return "double spend within block";
    case K::DuplicateOutput: return fmt::format("duplicate output commitment {}", types::to_hex(commitment));
    case K::ImmatureCoinbase: return fmt::format("immature coinbase: created at {}, spend attempted at {}", first, second);
    case K::KernelLocked: return fmt::format("kernel locked until height {}", first);
    case K::MalformedKernelExcess: return "malformed kernel excess";
    case K::NotCanonical: return "block body is not in canonical order";
    case K::SizeLimits: return "block exceeds aggregate size limits";
    case K::MalformedOutput: return "malformed output";
    case K::InvalidRangeProof: return "invalid range proof";
    case K::InvalidKernel: return "invalid kernel";
    case K::InvalidKernelSignature: return "invalid kernel signature";
    case K::InvalidSenderSignature: return "invalid output sender signature";
    case K::InvalidInputSignature: return "invalid input signature";
    case K::Unbalanced: return "aggregate block does not balance";
    case K::CoinbaseLockHeight: return fmt::format("coinbase kernel bound to height {}, block is at {}", first, second);
    case K::CoinbaseOutputCount: return fmt::format("block has {} coinbase output(s), expected exactly 1", first);
    case K::Overflow: return "arithmetic overflow";
    // Here `first` is the transaction's index, and the inner error supplies the rest of the text.
    case K::Transaction: return fmt::format("transaction {}: {}", first, tx_error);
    case K::Supply: return fmt::format("supply: {}", supply_error);
    case K::Binding: return fmt::format("binding: {}", tx_error);
    case K::InvalidInputKeySignature: return "invalid input key signature";
    case K::CoinbaseOpening: return "coinbase output does not open to the coinbase amount";
    case K::FeeOutOfRange: return "kernel fee out of range";
  }
  // Reached only when `kind` holds a value outside the enumerators, since each enumerator returns
  // above.
  return "block contains no transactions";
}

}  // namespace quintaros::ledger
