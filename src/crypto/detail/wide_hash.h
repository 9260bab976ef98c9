// Secret-grade scalar derivation shared by kernels, binding and stealth outputs: the
// wide reduction of hash_multi(tag; parts.., "0") || hash_multi(tag; parts.., "1"),
// the "0" digest as the low half, so the result is uniform modulo l.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include <type_traits>

#include "crypto/scalar.h"
#include "types/secret.h"

namespace quintaros::crypto::detail {

// Wipes its 64-byte buffer before returning: the result may be a secret.
Scalar wide_hash_scalar(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts);

// Wipes a trivially copyable secret temporary (points, scalars, digests) when the scope ends.
template <class T>
  requires std::is_trivially_copyable_v<T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& value) : value_(value) {}
  ~WipeOnExit() { types::secure_wipe(&value_, sizeof(T)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& value_;
};

}  // namespace quintaros::crypto::detail

