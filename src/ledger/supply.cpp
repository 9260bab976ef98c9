/*
 * Keeps the running kernel sum as an encoded point, decoded for an update and encoded again, and
 * checks it against the unspent commitments and the net minted amount. The sum is written only
 * after all decoding has succeeded, so a refused update leaves the accumulator as it was.
 */
#include "ledger/supply.h"

#include "crypto/public_multiple.h"

namespace quintaros::ledger::utxo {

using crypto::Point;

bool KernelAccumulator::add(const types::Bytes32& excess) {
  auto sum = Point::decode(std::span<const uint8_t, 32>(kernel_sum));
  if (!sum) return false;
  auto x = Point::decode(std::span<const uint8_t, 32>(excess));
  if (!x) return false;
  kernel_sum = (*sum + *x).encode();
  ++kernel_count;
  return true;
}

bool KernelAccumulator::add_offset(const Point& offset) {
  // Returns before the sum is decoded, so an identity offset succeeds even over a malformed sum.
  if (offset.is_identity()) return true;
  auto sum = Point::decode(std::span<const uint8_t, 32>(kernel_sum));
  if (!sum) return false;
  kernel_sum = (*sum + offset).encode();
  return true;
}

bool KernelAccumulator::add_all(std::span<const Point> excesses, const Point& offset) {
  if (excesses.empty() && offset.is_identity()) return true;
  auto sum = Point::decode(std::span<const uint8_t, 32>(kernel_sum));
  if (!sum) return false;
  for (const Point& x : excesses) *sum += x;
  if (!offset.is_identity()) *sum += offset;
  kernel_sum = sum->encode();
  kernel_count += excesses.size();
  return true;
}

std::expected<void, SupplyError> supply_equation_holds(const Point& commitment_sum, const types::Bytes32& kernel_sum,
                                                       uint64_t minted, uint64_t burned) {
  auto k = Point::decode(std::span<const uint8_t, 32>(kernel_sum));
  if (!k) return std::unexpected(SupplyError::MalformedKernelSum);
  // Unsigned subtraction would wrap: minted 5 and burned 7 give 0 here, not 2^64 - 2.
  const uint64_t net = burned > minted ? 0 : minted - burned;
  if (!(commitment_sum - *k == crypto::mul_base_public(net))) {
    return std::unexpected(SupplyError::InvariantViolated);
  }
  // The cap bounds minted alone, so burning makes no room under it; a total equal to the cap
  // passes.
  if (minted > kSupplyCapDarks) return std::unexpected(SupplyError::CapExceeded);
  return {};
}

std::expected<void, SupplyError> verify_supply_invariant(const UtxoSet& set, const types::Bytes32& kernel_sum, uint64_t minted,
                                                         uint64_t burned) {
  auto sum = set.commitment_sum();
  if (!sum) return std::unexpected(SupplyError::MalformedUtxoCommitment);
  return supply_equation_holds(*sum, kernel_sum, minted, burned);
}

}  // namespace quintaros::ledger::utxo
