// XChaCha20-Poly1305 (IETF construction, 24-byte nonce, 16-byte tag) as used for
// output payloads.
//
// seal appends the tag to the ciphertext; open checks the tag in constant time before
// it releases any plaintext. The plaintext comes back in a SecretBytes, so it is wiped
// when the caller drops it. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "types/bytes.h"
#include "types/secret.h"

namespace quintaros::crypto::aead {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;

using Key = types::SecretArray<kKeyBytes>;
using Nonce = std::array<uint8_t, kNonceBytes>;

// Ciphertext (plaintext.size() bytes) followed by the tag. Cannot fail.
types::Bytes seal(const Key& key, const Nonce& nonce, types::ByteSpan associated_data, types::ByteSpan plaintext);

// The plaintext of ciphertext||tag, or none when the input is shorter than a tag or the
// tag does not verify (nothing of the plaintext is then released).
std::optional<types::SecretBytes> open(const Key& key, const Nonce& nonce, types::ByteSpan associated_data,
                                types::ByteSpan sealed);

}  // namespace quintaros::crypto::aead
