// Errors of consensus: one message per variant, the texts callers print after their own
// context ("block {} rejected: {}", "template: {}", ...). An error from below keeps its
// value: a Ledger error holds the LedgerError, a Replay error the error of the block that
// failed, so callers branch on kinds and the text is rendered from those values.
// Plain values: copyable and comparable.
#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <utility>

#include "crypto/crypto_error.h"
#include "ledger/ledger_error.h"
#include "ledger/supply.h"
#include "types/hash256.h"
#include "types/types_error.h"

namespace quintaros::consensus {

// The ledger's errors a ConsensusError holds, named here because inside the class the
// factory ConsensusError::ledger hides the namespace.
using LedgerError = ledger::LedgerError;
using LedgerErrorKind = ledger::LedgerErrorKind;
using SupplyError = ledger::utxo::SupplyError;

// An immutable value of a type that may still be incomplete where the member is declared
// (an error that holds an error of its own type). Copies share the value; == compares
// values, and two empty boxes are equal.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : value_(std::make_shared<const T>(std::move(value))) {}

  bool has_value() const { return value_ != nullptr; }
  // Precondition: has_value().
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

struct ConsensusError {
  enum class Kind {
    UnfairGenesis,     // "unfair genesis: {}"
    Ledger,            // "ledger: {}"
    BadVersion,        // "protocol version {}, expected {}"
    BadTxCount,        // "invalid transaction count"
    BadHeight,         // "unexpected height"
    BadPrev,           // "previous hash does not link to our tip"
    PinnedMismatch,    // "block {} is {} but this build is pinned to {} — ..."
    FutureTimestamp,   // "timestamp too far in the future"
    StaleTimestamp,    // "timestamp not after median time past"
    BadDifficulty,     // "difficulty {}, expected {}"
    InsufficientPow,   // "insufficient proof of work"
    BadReward,         // "block reward does not match the emission schedule"
    BadTxRoot,         // "transaction root mismatch"
    BadUtxoRoot,       // "UTXO root mismatch"
    BadKernelSum,      // "kernel sum mismatch"
    ForkAboveTip,      // "fork height {} is above the tip {}"
    ForkTooDeep,       // "cannot rewind {} blocks: at most {} can be undone"
    ForkBelowHorizon,  // "fork height {} lies below the prune horizon at height {}"
    Coinbase,          // "coinbase output: {}"
    Replay,            // "block at height {} failed verification: {}"
    HorizonHeight,     // "ledger: horizon state is at height {}, its headers end at {}"
    HorizonNetwork,    // "ledger: horizon state carries another network's parameters"
    Supply,            // "ledger: {}" (the supply error's text)
    MiningStopped,     // "mining stopped"
    ArchiveUnreadable, // "stored block {} cannot be read from the archive"
    ArchiveMismatch,   // "stored block {} does not match its header"
  };

  Kind kind = Kind::BadTxCount;
  uint64_t a = 0;           // first number of the message
  uint64_t b = 0;           // second number
  types::Hash256 got{};     // PinnedMismatch: the block's hash
  types::Hash256 want{};    // PinnedMismatch: the pinned hash
  LedgerError ledger_error = LedgerErrorKind::NoTransactions;  // Ledger
  SupplyError supply_error = SupplyError::MalformedUtxoCommitment;   // Supply
  Boxed<ConsensusError> inner;  // Replay: why the block failed
  types::TypesError types_error{types::TypesError::Kind::IdentityMismatch};
  crypto::CryptoError crypto_error = crypto::CryptoError::Encrypt;

  static ConsensusError unfair_genesis(types::TypesError e);
  static ConsensusError ledger(const LedgerError& e);
  static ConsensusError bad_version(uint64_t got, uint64_t want) { return make(Kind::BadVersion, got, want); }
  static ConsensusError bad_tx_count() { return make(Kind::BadTxCount); }
  static ConsensusError bad_height() { return make(Kind::BadHeight); }
  static ConsensusError bad_prev() { return make(Kind::BadPrev); }
  static ConsensusError pinned_mismatch(uint64_t height, const types::Hash256& got, const types::Hash256& want);
  static ConsensusError future_timestamp() { return make(Kind::FutureTimestamp); }
  static ConsensusError stale_timestamp() { return make(Kind::StaleTimestamp); }
  static ConsensusError bad_difficulty(uint64_t got, uint64_t want) { return make(Kind::BadDifficulty, got, want); }
  static ConsensusError insufficient_pow() { return make(Kind::InsufficientPow); }
  static ConsensusError bad_reward() { return make(Kind::BadReward); }
  static ConsensusError bad_tx_root() { return make(Kind::BadTxRoot); }
  static ConsensusError bad_utxo_root() { return make(Kind::BadUtxoRoot); }
  static ConsensusError bad_kernel_sum() { return make(Kind::BadKernelSum); }
  static ConsensusError fork_above_tip(uint64_t fork, uint64_t tip) { return make(Kind::ForkAboveTip, fork, tip); }
  static ConsensusError fork_too_deep(uint64_t depth, uint64_t max) { return make(Kind::ForkTooDeep, depth, max); }
  static ConsensusError fork_below_horizon(uint64_t fork, uint64_t base) {
    return make(Kind::ForkBelowHorizon, fork, base);
  }
  static ConsensusError coinbase(crypto::CryptoError e);
  static ConsensusError replay(uint64_t height, const ConsensusError& inner);
  // A horizon state whose height is not that of its last header.
  static ConsensusError horizon_height(uint64_t state_height, uint64_t last_header) {
    return make(Kind::HorizonHeight, state_height, last_header);
  }
  // A horizon state whose maturity or fork heights are not those of the chain's network.
  static ConsensusError horizon_network() { return make(Kind::HorizonNetwork); }
  // Chain::mine_block's search was stopped before it found a nonce.
  static ConsensusError mining_stopped() { return make(Kind::MiningStopped); }
  // A body outside the in-memory window that the archive could not read, or read as
  // something other than the block its header names.
  static ConsensusError archive_unreadable(uint64_t height) { return make(Kind::ArchiveUnreadable, height); }
  static ConsensusError archive_mismatch(uint64_t height) { return make(Kind::ArchiveMismatch, height); }
  // The supply invariant over a whole ledger failed.
  static ConsensusError supply(SupplyError e);

  std::string to_string() const;
  std::string debug_string() const;

  static ConsensusError make(Kind k, uint64_t first = 0, uint64_t second = 0) {
    ConsensusError e;
    e.kind = k;
    e.a = first;
    e.b = second;
    return e;
  }
  bool operator==(const ConsensusError&) const = default;
};

// Why the relay policy turns a transaction away. Policy, not validity: the same
// transaction may still be valid inside a block.
struct RelayError {
  enum class Kind : uint8_t {
    PayloadTooLarge,  // "an output carries more than {} bytes of data"
    FeeTooLow,        // "fee too low: this transaction pays {} darks and needs at least {} ({} outputs)"
  };

  Kind kind = Kind::FeeTooLow;
  uint64_t max_payload = 0;  // PayloadTooLarge: the byte limit
  uint64_t paid = 0;         // FeeTooLow: the fee counted
  uint64_t needed = 0;       // FeeTooLow: the floor
  uint64_t outputs = 0;      // FeeTooLow: the output count the floor came from

  static RelayError payload_too_large(uint64_t max_payload) {
    RelayError e;
    e.kind = Kind::PayloadTooLarge;
    e.max_payload = max_payload;
    return e;
  }
  static RelayError fee_too_low(uint64_t paid, uint64_t needed, uint64_t outputs) {
    RelayError e;
    e.kind = Kind::FeeTooLow;
    e.paid = paid;
    e.needed = needed;
    e.outputs = outputs;
    return e;
  }

  std::string to_string() const;
  bool operator==(const RelayError&) const = default;
};

}  // namespace quintaros::consensus

template <>
struct fmt::formatter<quintaros::consensus::RelayError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::consensus::RelayError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};

template <>
struct fmt::formatter<quintaros::consensus::ConsensusError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::consensus::ConsensusError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};
