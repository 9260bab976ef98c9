/*
 * Wipes secret memory through libsodium and resizes secret buffers without letting std::vector
 * reallocate by itself.
 */
#include "types/secret.h"

#include <sodium.h>

namespace quintaros::types {

void secure_wipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void SecretBytes::resize(size_t n) {
  if (n <= bytes_.capacity()) {
    // Wiped before shrinking, because wipe() covers only size() bytes.
    if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
    return;
  }
  std::vector<uint8_t> grown;
  grown.reserve(n);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(n, 0);
  // The old buffer must be wiped before the swap, as grown then frees it.
  wipe();
  bytes_.swap(grown);
}

}  // namespace quintaros::types
