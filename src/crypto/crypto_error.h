// Errors of the cryptography library. No payload; callers add context lines.
#pragma once

#include <fmt/format.h>
#include <string>

namespace quintaros::crypto {

// The enumerators carry no data, so the fixed text from message() is the whole description of an
// error. A new enumerator needs its own case there, or it would read as an encryption failure.
enum class CryptoError { Encrypt, Decrypt, BadAddress, BadAddressChecksum, BadViewKey, CommitmentMismatch };

constexpr std::string_view message(CryptoError e) {
  switch (e) {
    case CryptoError::Encrypt: return "encryption failed";
    case CryptoError::Decrypt: return "decryption failed";
    case CryptoError::BadAddress: return "malformed address";
    case CryptoError::BadAddressChecksum: return "address checksum mismatch \u2014 check for a typo";
    case CryptoError::BadViewKey: return "malformed view key";
    case CryptoError::CommitmentMismatch: return "commitment does not open to the stated value";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer.
  return "encryption failed";
}
inline std::string to_string(CryptoError e) { return std::string(message(e)); }
std::string debug_string(CryptoError e);

}  // namespace quintaros::crypto

// Inheriting from the string_view formatter brings its parse(), so width and alignment specs such
// as {:>40} apply to the message text.
template <>
struct fmt::formatter<quintaros::crypto::CryptoError> : fmt::formatter<std::string_view> {
  auto format(quintaros::crypto::CryptoError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quintaros::crypto::message(e), ctx);
  }
};
