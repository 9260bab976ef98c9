// Heights and amounts: plain 64-bit values.
#pragma once

#include <compare>
#include <cstdint>
#include <fmt/format.h>
#include <string>

namespace quintaros::types {

// One coin is 100,000,000 darks, so the remainder after dividing by this always fits the eight
// digits that Amount::to_string prints.
inline constexpr uint64_t kDarksPerCoin = 100'000'000;

struct Height {
  uint64_t value = 0;
  std::string debug_string() const { return fmt::format("Height({})", value); }
  auto operator<=>(const Height&) const = default;
};

struct Amount {
  uint64_t darks = 0;
  // "<coins>.<eight digits> TAVRO", e.g. "1.50000000 TAVRO".
  std::string to_string() const;
  auto operator<=>(const Amount&) const = default;
};

}  // namespace quintaros::types

template <>
struct fmt::formatter<quintaros::types::Amount> {
  // Skips to the closing brace, so a spec such as {:>20} is accepted but has no effect on the
  // output.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const quintaros::types::Amount& a, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", a.to_string());
  }
};
