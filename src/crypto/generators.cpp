/*
 * Serves B and derives H by mapping the 64-byte SHA3-512 of B's encoding to a point, so H depends
 * on B alone.
 */
#include "crypto/generators.h"

#include "crypto/detail/tables.h"
#include "crypto/sha3.h"

namespace quintaros::crypto {

const Point& generator_b() { return Point::base(); }

const Point& generator_h() {
  static const Point h = [] {
    const auto b = Point::base().encode();
    const auto wide = sha3_512(b);
    return Point::from_uniform_bytes(wide);
  }();
  return h;
}

Point mul_h(const Scalar& k) { return detail::h_radix_table().mul(k); }

}  // namespace quintaros::crypto
