// A Schnorr signature as carried in chain records: the nonce point R (32-byte Ristretto255
// encoding) and the response scalar s (32 bytes little-endian). A plain value; signing and
// verification live in crypto/schnorr.h. Header-only so records can hold it without
// linking the group arithmetic.
//
// JSON: {"r":[32 numbers],"s":[32 numbers]}; binary: r then s, 64 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "types/record.h"

namespace quintaros::crypto {

struct SchnorrSig {
  std::array<uint8_t, 32> r{};
  std::array<uint8_t, 32> s{};
  bool operator==(const SchnorrSig&) const = default;

  // "SchnorrSig { r: [..], s: [..] }" with decimal bytes; diagnostics only.
  std::string debug_string() const;
};

constexpr auto describe(std::type_identity<SchnorrSig>) {
  return types::record<SchnorrSig>("SchnorrSig", types::field("r", &SchnorrSig::r), types::field("s", &SchnorrSig::s));
}

inline std::string SchnorrSig::debug_string() const { return types::debug_text(*this); }

}  // namespace quintaros::crypto
