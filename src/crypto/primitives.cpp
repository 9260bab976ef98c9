/*
 * Wraps OpenSSL digests and libsodium's random generator. Both hash functions go through one
 * helper that ends the program on an OpenSSL error, so they return no status, while system_random
 * reports failure to its caller. A per-thread counter lets ScopedRandomFailure force that failure.
 */
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/crypto_error.h"
#include "crypto/random.h"
#include "crypto/sha3.h"
#include "types/fatal.h"

namespace quintaros::crypto {

std::string debug_string(CryptoError e) {
  switch (e) {
    case CryptoError::Encrypt: return "Encrypt";
    case CryptoError::Decrypt: return "Decrypt";
    case CryptoError::BadAddress: return "BadAddress";
    case CryptoError::BadAddressChecksum: return "BadAddressChecksum";
    case CryptoError::BadViewKey: return "BadViewKey";
    case CryptoError::CommitmentMismatch: return "CommitmentMismatch";
  }
  return "Encrypt";
}

namespace {

void evp_digest(const EVP_MD* md, std::span<const uint8_t> message, std::span<uint8_t> out, bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, message.data(), message.size()) == 1;
  if (ok) {
    if (xof) {
      ok = EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
    } else {
      unsigned int len = 0;
      // This call writes the digest's full length whatever the span's size, so out must hold
      // exactly that many bytes, 64 for SHA3-512.
      ok = EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    }
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) quintaros::types::fatal("openssl digest failed");
}

// A count, not a flag, so scopes can nest: with two alive, ending one leaves 1 and system_random
// still fails.
thread_local int g_random_failures = 0;

}  // namespace

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> message) {
  std::array<uint8_t, 64> out;
  evp_digest(EVP_sha3_512(), message, out, false);
  return out;
}

void shake256(std::span<const uint8_t> message, std::span<uint8_t> out) {
  evp_digest(EVP_shake256(), message, out, true);
}

bool system_random(std::span<uint8_t> out) {
  if (g_random_failures > 0) return false;
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

ScopedRandomFailure::ScopedRandomFailure() { ++g_random_failures; }
ScopedRandomFailure::~ScopedRandomFailure() { --g_random_failures; }

}  // namespace quintaros::crypto
