// A 32-byte digest. Text form: 64 lower-case hex digits, first byte first.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>

#include "types/record.h"
#include "types/types_error.h"

namespace quintaros::types {

struct Hash256 {
  std::array<uint8_t, 32> bytes{};

  constexpr Hash256() = default;
  constexpr explicit Hash256(const std::array<uint8_t, 32>& b) : bytes(b) {}

  // Upper, lower and mixed case are accepted. Odd length or a non-digit: InvalidHex;
  // anything that does not decode to 32 bytes: InvalidHashLength.
  static std::expected<Hash256, TypesError> from_hex(std::string_view text);

  std::string to_string() const;     // 64 lower-case hex digits
  std::string debug_string() const;  // Hash256([b0, b1, ...])

  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return 32; }

  auto operator<=>(const Hash256&) const = default;
};

// JSON: an array of 32 numbers; binary: the 32 bytes. The same as a bare 32-byte array,
// so a digest field keeps its form whichever of the two it is declared as.
template <>
struct Codec<Hash256> {
  template <class W>
  static void write(W& w, const Hash256& h) { w.write_byte_array(std::span<const uint8_t>(h.bytes)); }
  template <class R>
  static bool read(R& r, Hash256& h) { return r.read_byte_array(std::span<uint8_t>(h.bytes)); }
};

}  // namespace quintaros::types

template <>
struct std::hash<quintaros::types::Hash256> {
  size_t operator()(const quintaros::types::Hash256& h) const noexcept {
    size_t v;
    static_assert(sizeof v <= 32);
    __builtin_memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

// Display ignores width, fill and alignment.
template <>
struct fmt::formatter<quintaros::types::Hash256> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const quintaros::types::Hash256& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", h.to_string());
  }
};
