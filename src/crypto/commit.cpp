/*
 * Builds Pedersen commitments as encoded bytes and adds them up as points, decoding each entry
 * only when it is summed.
 */
#include "crypto/commit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/generators.h"
#include "types/bytes.h"

namespace quintaros::crypto {

Commitment Commitment::create(uint64_t amount, const Scalar& blinding) {
  return Commitment{(mul_base(Scalar::from_u64(amount)) + mul_h(blinding)).encode()};
}

std::optional<Point> Commitment::sum(std::span<const Commitment> commitments) {
  Point total = Point::identity();
  for (const Commitment& c : commitments) {
    auto p = Point::decode(c.bytes);
    if (!p) return std::nullopt;
    // Amounts and blindings add separately: commitments to 3 and 4 with blindings r and s total
    // 7·B + (r + s)·H.
    total += *p;
  }
  return total;
}

std::string Commitment::to_hex() const { return quintaros::types::to_hex(bytes); }

std::string Commitment::debug_string() const { return fmt::format("Commitment([{}])", fmt::join(bytes, ", ")); }

Point commit_public_value(uint64_t amount) { return mul_base(Scalar::from_u64(amount)); }

}  // namespace quintaros::crypto
