/*
 * Hashes the same parts twice, with only a trailing digit changed, and reduces the two joined
 * digests to one scalar.
 */
#include "crypto/detail/wide_hash.h"

#include <array>
#include <cstring>
#include <vector>

#include "crypto/hash.h"
#include "types/secret.h"

namespace quintaros::crypto::detail {

Scalar wide_hash_scalar(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
  static constexpr uint8_t kDigits[2] = {'0', '1'};
  std::vector<std::span<const uint8_t>> all(parts.begin(), parts.end());
  // Reserves the last slot, which the loop overwrites through all.back() while the parts before it
  // stay unchanged.
  all.emplace_back(&kDigits[0], 1);
  types::SecretArray<64> wide;
  for (int half = 0; half < 2; ++half) {
    all.back() = std::span<const uint8_t>(&kDigits[half], 1);
    Digest d = hash_multi(tag, all);
    std::memcpy(wide.data() + 32 * half, d.data(), 32);
    types::secure_wipe(d.data(), d.size());
  }
  return Scalar::from_wide(wide.span());
}

}  // namespace quintaros::crypto::detail
