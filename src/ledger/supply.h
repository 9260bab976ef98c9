// Supply accounting: amounts are hidden, so the ledger proves that no coins came from
// nothing with one group equation,
//   Σ unspent commitments − Σ kernel excesses (and block offsets) = (minted − burned)·B.
// KernelAccumulator keeps the right-hand kernel sum of a ledger; after each applied block
// its kernel_sum is the value the block's header must carry. Pure values and functions.
#pragma once

#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ristretto.h"
#include "ledger/utxo.h"
#include "types/bytes.h"

namespace quintaros::ledger::utxo {

// 90,000,000 coins of 10^8 darks: minted may reach this and not more.
inline constexpr uint64_t kSupplyCapDarks = 9'000'000'000'000'000;

enum class SupplyError : uint8_t { MalformedUtxoCommitment, MalformedKernelSum, InvariantViolated, CapExceeded };

constexpr std::string_view message(SupplyError e) {
  switch (e) {
    case SupplyError::MalformedUtxoCommitment: return "malformed commitment in UTXO set";
    case SupplyError::MalformedKernelSum: return "malformed kernel excess sum";
    case SupplyError::InvariantViolated: return "SUPPLY INVARIANT VIOLATED \u2014 coins exist that were never minted";
    case SupplyError::CapExceeded: return "total minted exceeds the 90,000,000 TAVRO hard cap";
  }
  return "malformed commitment in UTXO set";
}
inline std::string to_string(SupplyError e) { return std::string(message(e)); }

struct KernelAccumulator {
  types::Bytes32 kernel_sum{};       // encoding of every excess and offset added; zeros = identity
  uint64_t kernel_count = 0;  // excesses added (offsets are not counted)

  // Adds one kernel excess. False, and nothing changes, when it or the sum does not decode.
  bool add(const types::Bytes32& excess);
  // Adds a block offset point, not counted. The identity is a no-op that answers true.
  bool add_offset(const crypto::Point& offset);
  // add for each excess in order, then add_offset, with the sum decoded and encoded
  // once; the result is the same. False, and nothing changes, when the sum does not decode.
  bool add_all(std::span<const crypto::Point> excesses, const crypto::Point& offset);

  bool operator==(const KernelAccumulator&) const = default;
};

// The equation for a given commitment sum S, in this order: kernel sum decodes
// (MalformedKernelSum), S − K = max(minted − burned, 0)·B (InvariantViolated), minted
// within the cap (CapExceeded).
std::expected<void, SupplyError> supply_equation_holds(const crypto::Point& commitment_sum, const types::Bytes32& kernel_sum,
                                                       uint64_t minted, uint64_t burned);

// The same over a set's commitment sum; MalformedUtxoCommitment when it has none.
std::expected<void, SupplyError> verify_supply_invariant(const UtxoSet& set, const types::Bytes32& kernel_sum, uint64_t minted,
                                                         uint64_t burned);

}  // namespace quintaros::ledger::utxo

template <>
struct fmt::formatter<quintaros::ledger::utxo::SupplyError> : fmt::formatter<std::string_view> {
  auto format(quintaros::ledger::utxo::SupplyError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quintaros::ledger::utxo::message(e), ctx);
  }
};
