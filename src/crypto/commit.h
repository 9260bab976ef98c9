// Pedersen commitments to amounts: v·B + r·H, with B the Ristretto255 base point and
// H the blinding generator (generators.h).
//
// A Commitment is only bytes as received; it is decoded where a group operation needs
// it. Commitments compare and order by their bytes. Everything here is pure and safe
// on any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "types/record.h"

namespace quintaros::crypto {

struct Commitment {
  std::array<uint8_t, 32> bytes{};

  // The encoding of amount·B + blinding·H. Constant time in both; cannot fail.
  static Commitment create(uint64_t amount, const Scalar& blinding);

  // The sum of the decoded points, in list order; none when any entry does not
  // decode. An empty list gives the identity.
  static std::optional<Point> sum(std::span<const Commitment> commitments);

  std::string to_hex() const;        // 64 lower-case hex digits
  std::string debug_string() const;  // Commitment([b0, b1, ...])

  auto operator<=>(const Commitment&) const = default;
};

// amount·B: a commitment to a public amount with zero blinding, as a group element.
Point commit_public_value(uint64_t amount);

}  // namespace quintaros::crypto

// JSON: an array of 32 numbers; binary: the 32 bytes, no length.
template <>
struct quintaros::types::Codec<quintaros::crypto::Commitment> {
  template <class W>
  static void write(W& w, const quintaros::crypto::Commitment& v) {
    w.write_byte_array(std::span<const uint8_t>(v.bytes));
  }
  template <class R>
  static bool read(R& r, quintaros::crypto::Commitment& v) {
    return r.read_byte_array(std::span<uint8_t>(v.bytes));
  }
};
