/*
 * Derives a wallet's two secret scalars from one 32-byte seed, and converts pairs of public keys
 * to checksummed text and back. The scan and spend secrets come from the same seed under different
 * tags, and an address is those two secrets multiplied by the base point. Encoding and decoding
 * share one prefix and one checksum function, so a change to either must suit both. A view key
 * keeps the scan secret and only the public half of the spend key.
 */
#include "crypto/keys.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/ristretto.h"
#include "types/bytes.h"
#include "types/secret.h"
#include "types/utf8.h"

namespace quintaros::crypto {

namespace {

constexpr std::string_view kPrefix = "qr1";
constexpr std::string_view kChecksumTag = "quintaros:addr:checksum:v2";

// Hashes the seed twice, with "0" and "1" appended, to fill 64 bytes before reduction. Reducing
// only 32 bytes modulo the roughly 2^252 group order would visibly favour some scalars. Changing
// the tag, the suffixes or the order of the halves changes every derived address.
Scalar derive_secret(std::string_view tag, std::span<const uint8_t, 32> seed) {
  types::SecretArray<32> a0(hash_multi(tag, {seed, types::as_bytes("0")}));
  types::SecretArray<32> a1(hash_multi(tag, {seed, types::as_bytes("1")}));
  types::SecretArray<64> wide;
  std::copy(a0.array().begin(), a0.array().end(), wide.array().begin());
  std::copy(a1.array().begin(), a1.array().end(), wide.array().begin() + 32);
  return Scalar::from_wide(wide.span());
}

// Covers the 64 raw key bytes, scan key first, rather than their hex text; the prefix is not
// included.
std::array<uint8_t, 4> checksum(const Address& a) {
  std::array<uint8_t, 64> keys;
  std::copy(a.scan_public.begin(), a.scan_public.end(), keys.begin());
  std::copy(a.spend_public.begin(), a.spend_public.end(), keys.begin() + 32);
  const Digest d = hash_multi(kChecksumTag, {keys});
  return {d[0], d[1], d[2], d[3]};
}

}  // namespace

std::string Address::encode() const {
  return std::string(kPrefix) + types::to_hex(scan_public) + types::to_hex(spend_public) + types::to_hex(checksum(*this));
}

std::expected<Address, CryptoError> Address::decode(std::string_view text) {
  std::string_view t = types::trim_white_space(text);
  if (!t.starts_with(kPrefix)) return std::unexpected(CryptoError::BadAddress);
  t.remove_prefix(kPrefix.size());
  if (t.size() % 2 != 0) return std::unexpected(CryptoError::BadAddress);
  const auto bytes = types::from_hex(t);
  // 68 is 32 + 32 + 4. This test keeps the fixed offsets below in range.
  if (!bytes || bytes->size() != 68) return std::unexpected(CryptoError::BadAddress);
  Address a;
  std::copy(bytes->begin(), bytes->begin() + 32, a.scan_public.begin());
  std::copy(bytes->begin() + 32, bytes->begin() + 64, a.spend_public.begin());
  // Cheap hash comparison first; points are decoded only for text that passes it.
  if (!std::equal(bytes->begin() + 64, bytes->end(), checksum(a).begin()))
    return std::unexpected(CryptoError::BadAddressChecksum);
  if (!Point::decode(a.scan_public) || !Point::decode(a.spend_public)) return std::unexpected(CryptoError::BadAddress);
  return a;
}

WalletKeys WalletKeys::from_seed(std::span<const uint8_t, 32> seed) {
  WalletKeys k;
  std::copy(seed.begin(), seed.end(), k.seed_.begin());
  k.scan_secret_ = derive_secret("quintaros:derive:scan:v2", seed);
  k.spend_secret_ = derive_secret("quintaros:derive:spend:v2", seed);
  return k;
}

WalletKeys::WalletKeys(const WalletKeys& o) = default;
WalletKeys& WalletKeys::operator=(const WalletKeys& o) = default;
WalletKeys::~WalletKeys() { wipe(); }

// The seed goes too, since both secrets can be derived again from it.
void WalletKeys::wipe() {
  quintaros::types::secure_wipe(seed_.data(), seed_.size());
  scan_secret_.wipe();
  spend_secret_.wipe();
}

Address WalletKeys::address() const {
  return Address{mul_base(scan_secret_).encode(), mul_base(spend_secret_).encode()};
}

ViewKey::ViewKey(const Scalar& scan_secret, const std::array<uint8_t, 32>& spend_public)
    : scan_secret_(scan_secret), spend_public_(spend_public) {}

ViewKey ViewKey::from_wallet(const WalletKeys& keys) {
  // address() computes both public keys, though only the spend half is kept here.
  return ViewKey(keys.scan_secret(), keys.address().spend_public);
}

ViewKey::~ViewKey() { scan_secret_.wipe(); }

Address ViewKey::address() const { return Address{mul_base(scan_secret_).encode(), spend_public_}; }

}  // namespace quintaros::crypto
