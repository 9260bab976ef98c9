/*
 * Wraps libsodium's one-shot XChaCha20-Poly1305 calls with buffers sized from the tag length. A
 * failure to seal is fatal, while a failure to open is an ordinary empty result.
 */
#include "crypto/aead.h"

#include <sodium.h>

#include "types/fatal.h"

namespace quintaros::crypto::aead {

// The calls below take bare pointers for key and nonce, so a size that differed from libsodium's
// would let it read or write past a buffer.
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

// sodium_init only picks the fastest implementations; the portable ones are correct
// without it, so its result matters to no caller here.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

// The nonce must not repeat under one key, or the XOR of the two plaintexts leaks. Neither it nor
// the associated data is part of the output, so open has to be given the same ones.
types::Bytes seal(const Key& key, const Nonce& nonce, types::ByteSpan associated_data, types::ByteSpan plaintext) {
  ensure_sodium();
  // A 100-byte plaintext gives 116 bytes, an empty one the 16-byte tag alone.
  types::Bytes out(plaintext.size() + kTagBytes);
  unsigned long long out_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                                 associated_data.data(), associated_data.size(), nullptr,
                                                 nonce.data(), key.data()) != 0 ||
      out_len != out.size()) {
    // The only documented failure is a message beyond 2^64 bytes.
    quintaros::types::fatal("xchacha20poly1305 encryption of an in-memory message failed");
  }
  return out;
}

std::optional<types::SecretBytes> open(const Key& key, const Nonce& nonce, types::ByteSpan associated_data,
                                types::ByteSpan sealed) {
  // For a 15-byte input the subtraction below would wrap around to a huge size. Exactly 16 bytes
  // pass and can open to an empty plaintext.
  if (sealed.size() < kTagBytes) return std::nullopt;
  ensure_sodium();
  types::SecretBytes plain(sealed.size() - kTagBytes);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(), sealed.size(),
                                                 associated_data.data(), associated_data.size(), nonce.data(),
                                                 key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(plain_len));
  return plain;
}

}  // namespace quintaros::crypto::aead
