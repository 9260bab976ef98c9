// Wallet keys, the watch-only view key and the text form of addresses.
//
// WalletKeys and ViewKey hold secrets: they wipe them when dropped and never print
// them. Address is public and freely copied; one made by Address::decode always holds
// two valid point encodings. Text form: "qr1", 128 lower-case hex digits of
// scan_public || spend_public, and 8 hex digits of checksum, 139 characters in all.
// Pure functions; each record is owned by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "crypto/scalar.h"

namespace quintaros::crypto {

struct Address {
  std::array<uint8_t, 32> scan_public{};
  std::array<uint8_t, 32> spend_public{};

  // The 139-character text. Cannot fail.
  std::string encode() const;
  // Trims surrounding Unicode white space, then: BadAddress for a wrong prefix, odd
  // length, a non-hex digit, a decoded length other than 68 bytes or keys that are not
  // point encodings; BadAddressChecksum for a checksum mismatch (checked before the keys).
  static std::expected<Address, CryptoError> decode(std::string_view text);

  bool operator==(const Address&) const = default;
};

class WalletKeys {
 public:
  // Derives both secrets from the seed. Every seed is valid.
  static WalletKeys from_seed(std::span<const uint8_t, 32> seed);

  WalletKeys(const WalletKeys& o);
  WalletKeys& operator=(const WalletKeys& o);
  ~WalletKeys();

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const Scalar& scan_secret() const { return scan_secret_; }
  const Scalar& spend_secret() const { return spend_secret_; }

  Address address() const;
  std::string debug_string() const { return "WalletKeys(..)"; }

 private:
  WalletKeys() = default;
  void wipe();
  std::array<uint8_t, 32> seed_{};
  Scalar scan_secret_;
  Scalar spend_secret_;
};

class ViewKey {
 public:
  ViewKey(const Scalar& scan_secret, const std::array<uint8_t, 32>& spend_public);
  static ViewKey from_wallet(const WalletKeys& keys);

  ViewKey(const ViewKey& o) = default;
  ViewKey& operator=(const ViewKey& o) = default;
  ~ViewKey();

  const Scalar& scan_secret() const { return scan_secret_; }
  const std::array<uint8_t, 32>& spend_public() const { return spend_public_; }
  // The address this key watches: (scan_secret*B encoded, spend_public).
  Address address() const;
  std::string debug_string() const { return "ViewKey(..)"; }

 private:
  Scalar scan_secret_;
  std::array<uint8_t, 32> spend_public_{};
};

}  // namespace quintaros::crypto
