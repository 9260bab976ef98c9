/*
 * Builds the consensus errors that carry a detail from another layer and turns consensus and relay
 * errors into text. A factory pairs a kind with the one payload that `to_string` reads for that
 * kind, so the two must change together. `debug_string` wraps that same text in the kind's name,
 * and a replay error holds another consensus error, which makes the formatting recursive.
 */
#include "consensus/consensus_error.h"


#include "consensus/params.h"

namespace quintaros::consensus {

// Peels off decimal digits by repeated division, lowest first, then reverses them: 907 is
// collected as 7, 0, 9 and returned as "907".
std::string to_decimal(u128 value) {
  // The loop below yields no digit for zero, so without this case the result would be an empty
  // string.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

ConsensusError ConsensusError::unfair_genesis(types::TypesError e) {
  ConsensusError out = make(Kind::UnfairGenesis);
  out.types_error = e;
  return out;
}

ConsensusError ConsensusError::ledger(const LedgerError& e) {
  ConsensusError out = make(Kind::Ledger);
  out.ledger_error = e;
  return out;
}

ConsensusError ConsensusError::supply(SupplyError e) {
  ConsensusError out = make(Kind::Supply);
  out.supply_error = e;
  return out;
}

// Both hashes have the same type, so swapped arguments still compile and would reverse the
// message: the block's own hash comes first, the pinned one second.
ConsensusError ConsensusError::pinned_mismatch(uint64_t height, const types::Hash256& got,
                                               const types::Hash256& want) {
  ConsensusError out = make(Kind::PinnedMismatch, height);
  out.got = got;
  out.want = want;
  return out;
}

ConsensusError ConsensusError::coinbase(crypto::CryptoError e) {
  ConsensusError out = make(Kind::Coinbase);
  out.crypto_error = e;
  return out;
}

// The cause is boxed because a class cannot hold a member of its own type by value.
ConsensusError ConsensusError::replay(uint64_t height, const ConsensusError& inner) {
  ConsensusError out = make(Kind::Replay, height);
  out.inner = Boxed<ConsensusError>(inner);
  return out;
}

// Text alone does not identify the kind: the horizon and supply cases share the "ledger:" prefix
// with ledger errors, so code that must tell them apart needs `kind`.
std::string ConsensusError::to_string() const {
  switch (kind) {
    case Kind::UnfairGenesis: return fmt::format("unfair genesis: {}", types_error.to_string());
    case Kind::Ledger: return fmt::format("ledger: {}", ledger_error.to_string());
    case Kind::BadVersion: return fmt::format("protocol version {}, expected {}", a, b);
    case Kind::BadTxCount: return "invalid transaction count";
    case Kind::BadHeight: return "unexpected height";
    case Kind::BadPrev: return "previous hash does not link to our tip";
    case Kind::PinnedMismatch:
      return fmt::format("block {} is {} but this build is pinned to {} \u2014 that is a different chain, not a longer one",
                         a, got.to_string(), want.to_string());
    case Kind::FutureTimestamp: return "timestamp too far in the future";
    case Kind::StaleTimestamp: return "timestamp not after median time past";
    case Kind::BadDifficulty: return fmt::format("difficulty {}, expected {}", a, b);
    case Kind::InsufficientPow: return "insufficient proof of work";
    case Kind::BadReward: return "block reward does not match the emission schedule";
    case Kind::BadTxRoot: return "transaction root mismatch";
    case Kind::BadUtxoRoot: return "UTXO root mismatch";
    case Kind::BadKernelSum: return "kernel sum mismatch";
    case Kind::ForkAboveTip: return fmt::format("fork height {} is above the tip {}", a, b);
    case Kind::ForkTooDeep: return fmt::format("cannot rewind {} blocks: at most {} can be undone", a, b);
    case Kind::ForkBelowHorizon: return fmt::format("fork height {} lies below the prune horizon at height {}", a, b);
    case Kind::Coinbase: return fmt::format("coinbase output: {}", crypto::message(crypto_error));
    case Kind::Replay:
      // Recurses into the boxed cause, so a wrapped BadUtxoRoot ends in "failed verification: UTXO
      // root mismatch". An empty box leaves nothing after the colon.
      return fmt::format("block at height {} failed verification: {}", a, inner.has_value() ? inner->to_string() : "");
    case Kind::HorizonHeight: return fmt::format("ledger: horizon state is at height {}, its headers end at {}", a, b);
    case Kind::HorizonNetwork: return "ledger: horizon state carries another network's parameters";
    case Kind::Supply: return fmt::format("ledger: {}", supply_error);
    case Kind::MiningStopped: return "mining stopped";
    case Kind::ArchiveUnreadable: return fmt::format("stored block {} cannot be read from the archive", a);
    case Kind::ArchiveMismatch: return fmt::format("stored block {} does not match its header", a);
  }
  // Reached only when `kind` holds no listed value; the text is then the same as for BadTxCount.
  return "invalid transaction count";
}

std::string RelayError::to_string() const {
  switch (kind) {
    case Kind::PayloadTooLarge: return fmt::format("an output carries more than {} bytes of data", max_payload);
    case Kind::FeeTooLow:
      // The three figures are printed as stored; nothing here recomputes the required fee from the
      // output count.
      return fmt::format("fee too low: this transaction pays {} darks and needs at least {} ({} outputs)", paid, needed,
                         outputs);
  }
  return "fee too low";
}

std::string ConsensusError::debug_string() const {
  // Indexed by the numeric value of `kind`, so the names must follow the enum's declaration order.
  // StaleTimestamp, at index 8, gives "StaleTimestamp(timestamp not after median time past)". A
  // kind inserted in the enum but not here shifts every later name, and one past the end reads
  // outside the array, as there is no fallback like the one in `to_string`.
  static constexpr const char* kNames[] = {
      "UnfairGenesis", "Ledger",          "BadVersion",   "BadTxCount",   "BadHeight",       "BadPrev",
      "PinnedMismatch", "FutureTimestamp", "StaleTimestamp", "BadDifficulty", "InsufficientPow", "BadReward",
      "BadTxRoot",     "BadUtxoRoot",     "BadKernelSum", "ForkAboveTip", "ForkTooDeep",     "ForkBelowHorizon",
      "Coinbase",      "Replay",          "HorizonHeight", "HorizonNetwork", "Supply",
      "MiningStopped", "ArchiveUnreadable", "ArchiveMismatch"};
  return fmt::format("{}({})", kNames[static_cast<size_t>(kind)], to_string());
}

}  // namespace quintaros::consensus
