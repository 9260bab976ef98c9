// Errors of consensus: one message per variant, the texts callers print after their own
// context ("block {} rejected: {}", "template: {}", ...).
#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <string>

#include "crypto/crypto_error.h"
#include "types/hash256.h"
#include "types/types_error.h"

namespace quintaros::consensus {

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
  };

  Kind kind = Kind::BadTxCount;
  uint64_t a = 0;           // first number of the message
  uint64_t b = 0;           // second number
  types::Hash256 got{};     // PinnedMismatch: the block's hash
  types::Hash256 want{};    // PinnedMismatch: the pinned hash
  std::string text;         // Ledger, Replay: the inner message
  types::TypesError types_error{types::TypesError::Kind::IdentityMismatch};
  crypto::CryptoError crypto_error = crypto::CryptoError::Encrypt;

  static ConsensusError unfair_genesis(types::TypesError e);
  // `message` is the ledger error's text.
  static ConsensusError ledger(std::string message);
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

}  // namespace quintaros::consensus

template <>
struct fmt::formatter<quintaros::consensus::ConsensusError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::consensus::ConsensusError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};
