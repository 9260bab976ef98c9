#pragma once

#include <array>
#include <cstdint>

namespace quintaros::crypto {
struct SchnorrSig {
  std::array<uint8_t, 32> r{};
  std::array<uint8_t, 32> s{};
  bool operator==(const SchnorrSig&) const = default;
};
}  // namespace quintaros::crypto
