// Byte helpers: hex text and fixed-width little-endian encodings.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintaros::types {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

// Lower-case hex, two digits per byte, first byte first.
std::string to_hex(ByteSpan bytes);
// Accepts upper- and lower-case digits; none on odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

inline std::array<uint8_t, 8> le64(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
inline std::array<uint8_t, 4> le32(uint32_t v) {
  std::array<uint8_t, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
inline uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint32_t read_le32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace quintaros::types
