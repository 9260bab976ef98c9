// Every failure of the ledger: applying or undoing a block and checking a transaction
// against the unspent outputs. One fixed message per kind, some filled with values; the
// kinds' order is fixed. Callers branch on `kind` (and the inner TxError or SupplyError);
// a layer above keeps the whole value and renders its text from it.
#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <string>

#include "ledger/supply.h"
#include "ledger/tx_error.h"
#include "types/bytes.h"

namespace quintaros::ledger {

enum class LedgerErrorKind : uint8_t {
  NoTransactions,            // "block contains no transactions"
  CoinbaseNotFirst,          // "first transaction must be the coinbase"
  CoinbaseNotFirstTx,        // "coinbase must be the first transaction"
  MultipleCoinbases,         // "more than one coinbase in block"
  CoinbaseInMempool,         // "coinbase transaction offered to the mempool"
  BadReward,                 // "block reward {} does not match consensus schedule {}"
  CapExceeded,               // "minting this block would exceed ..."
  MissingInput,              // "input {} does not exist in the UTXO set"
  DoubleSpend,               // "double spend within block"
  DuplicateOutput,           // "duplicate output commitment {}"
  ImmatureCoinbase,          // "immature coinbase: created at {}, spend attempted at {}"
  KernelLocked,              // "kernel locked until height {}"
  MalformedKernelExcess,     // "malformed kernel excess"
  NotCanonical,              // "block body is not in canonical order"
  SizeLimits,                // "block exceeds aggregate size limits"
  MalformedOutput,           // "malformed output"
  InvalidRangeProof,         // "invalid range proof"
  InvalidKernel,             // "invalid kernel"
  InvalidKernelSignature,    // "invalid kernel signature"
  InvalidSenderSignature,    // "invalid output sender signature"
  InvalidInputSignature,     // "invalid input signature"
  Unbalanced,                // "aggregate block does not balance"
  CoinbaseLockHeight,        // "coinbase kernel bound to height {}, block is at {}"
  CoinbaseOutputCount,       // "block has {} coinbase output(s), expected exactly 1"
  Overflow,                  // "arithmetic overflow"
  Transaction,               // "transaction {}: {}"
  Supply,                    // "supply: {}"
  Binding,                   // "binding: {}"
  InvalidInputKeySignature,  // "invalid input key signature"
  CoinbaseOpening,           // "coinbase output does not open to the coinbase amount"
  FeeOutOfRange,             // "kernel fee out of range"
};

struct LedgerError {
  LedgerErrorKind kind;
  uint64_t first = 0;   // the first number of the message, where it has one
  uint64_t second = 0;  // the second number
  types::Bytes32 commitment{};  // MissingInput, DuplicateOutput
  tx::TxError tx_error = tx::TxError::BindingFieldsMissing;               // Transaction, Binding
  utxo::SupplyError supply_error = utxo::SupplyError::MalformedUtxoCommitment;  // Supply

  LedgerError(LedgerErrorKind k) : kind(k) {}  // NOLINT: the plain kinds read best bare

  static LedgerError bad_reward(uint64_t reward, uint64_t expected) { return with(LedgerErrorKind::BadReward, reward, expected); }
  static LedgerError missing_input(const types::Bytes32& c) { return with_commitment(LedgerErrorKind::MissingInput, c); }
  static LedgerError duplicate_output(const types::Bytes32& c) { return with_commitment(LedgerErrorKind::DuplicateOutput, c); }
  static LedgerError immature_coinbase(uint64_t created, uint64_t at) {
    return with(LedgerErrorKind::ImmatureCoinbase, created, at);
  }
  static LedgerError kernel_locked(uint64_t lock_height) { return with(LedgerErrorKind::KernelLocked, lock_height, 0); }
  static LedgerError coinbase_lock_height(uint64_t lock_height, uint64_t height) {
    return with(LedgerErrorKind::CoinbaseLockHeight, lock_height, height);
  }
  static LedgerError coinbase_output_count(uint64_t n) { return with(LedgerErrorKind::CoinbaseOutputCount, n, 0); }
  static LedgerError transaction(uint64_t index, tx::TxError e) {
    LedgerError r = with(LedgerErrorKind::Transaction, index, 0);
    r.tx_error = e;
    return r;
  }
  static LedgerError binding(tx::TxError e) {
    LedgerError r(LedgerErrorKind::Binding);
    r.tx_error = e;
    return r;
  }
  static LedgerError supply(utxo::SupplyError e) {
    LedgerError r(LedgerErrorKind::Supply);
    r.supply_error = e;
    return r;
  }

  std::string to_string() const;
  bool operator==(const LedgerError&) const = default;

 private:
  static LedgerError with(LedgerErrorKind k, uint64_t a, uint64_t b) {
    LedgerError r(k);
    r.first = a;
    r.second = b;
    return r;
  }
  static LedgerError with_commitment(LedgerErrorKind k, const types::Bytes32& c) {
    LedgerError r(k);
    r.commitment = c;
    return r;
  }
};

}  // namespace quintaros::ledger

template <>
struct fmt::formatter<quintaros::ledger::LedgerError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::ledger::LedgerError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
