/*
 * Serves random bytes from a thread-local buffer of ChaCha20 keystream. The first call seeds the
 * key; after that fill copies out and wipes bytes, calling refill whenever the buffer runs empty.
 */
#include "crypto/prover_rng.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/random.h"
#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto {
namespace {

class ThreadGenerator {
 public:
  bool fill(std::span<uint8_t> out) {
    if (!seeded_) {
      if (!system_random(key_.span())) return false;
      seeded_ = true;
      available_ = 0;
    }
    while (!out.empty()) {
      if (available_ == 0) refill();
      const size_t n = std::min(out.size(), available_);
      // Unused bytes sit at the buffer's end. With 480 bytes per refill and 64-byte requests, the
      // eighth finds 32 left at offset 448, then takes 32 from a new block.
      const size_t start = buffer_.size() - available_;
      std::copy_n(buffer_.data() + start, n, out.data());
      types::secure_wipe(buffer_.data() + start, n);
      available_ -= n;
      out = out.subspan(n);
    }
    return true;
  }

 private:
  static constexpr size_t kBlock = 512;

  void refill() {
    // One key per stream, so the nonce can stay zero.
    static constexpr uint8_t kNonce[crypto_stream_chacha20_NONCEBYTES] = {};
    types::SecretArray<kBlock> block;
    if (crypto_stream_chacha20(block.data(), kBlock, kNonce, key_.data()) != 0) {
      quintaros::types::fatal("chacha20 keystream failed");
    }
    // The first 32 bytes replace the key that made this block, so no key is used twice under the
    // zero nonce.
    std::copy_n(block.data(), key_.size(), key_.data());
    std::copy_n(block.data() + key_.size(), buffer_.size(), buffer_.data());
    available_ = buffer_.size();
  }

  types::SecretArray<crypto_stream_chacha20_KEYBYTES> key_;
  types::SecretArray<kBlock - crypto_stream_chacha20_KEYBYTES> buffer_;
  size_t available_ = 0;
  bool seeded_ = false;
};

thread_local ThreadGenerator t_generator;

}  // namespace

bool prover_random(std::span<uint8_t> out) { return t_generator.fill(out); }

}  // namespace quintaros::crypto
