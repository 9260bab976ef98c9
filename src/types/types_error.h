// Errors of the base types.
#pragma once

#include <cstddef>
#include <fmt/format.h>
#include <string>

namespace quintaros::types {

// An error value made of a kind and, for one kind, a count. The static factories build it, leaving
// count at 0 where it has no meaning, so the defaulted equality then depends on the kind alone;
// two PremineForbidden errors are equal only if their counts match. The fmt formatter prints the
// to_string() text.
struct TypesError {
  enum class Kind { InvalidHex, InvalidHashLength, PremineForbidden, IdentityMismatch, SupplyMismatch };
  Kind kind;
  size_t count = 0;  // PremineForbidden only: the number of genesis allocations

  static TypesError invalid_hex() { return {Kind::InvalidHex}; }
  static TypesError invalid_hash_length() { return {Kind::InvalidHashLength}; }
  static TypesError premine_forbidden(size_t n) { return {Kind::PremineForbidden, n}; }
  static TypesError identity_mismatch() { return {Kind::IdentityMismatch}; }
  static TypesError supply_mismatch() { return {Kind::SupplyMismatch}; }

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const TypesError&) const = default;
};

}  // namespace quintaros::types

template <>
struct fmt::formatter<quintaros::types::TypesError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::types::TypesError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};
