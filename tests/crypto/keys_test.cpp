/*
 * Tests wallet keys from seed to address text. Derivation is compared with a second one written
 * out here, wiping is checked by reading an object's storage after its destructor has run, and
 * valgrind can watch derivation for branches on the seed. The address tests then fix the text
 * layout, the spellings that decode and the error for each kind of bad text. Error messages and
 * names are pinned as well.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <valgrind/memcheck.h>

#include <new>

#include "crypto/hash.h"
#include "crypto/ristretto.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

std::array<uint8_t, 32> seed_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Keys derived by hand from the tagged hash, as the reference for from_seed.
Scalar derive(std::string_view tag, const std::array<uint8_t, 32>& seed) {
  // One digest has 32 bytes, so two are made, told apart by a final part holding the text digit 0
  // or 1. They are joined in that order into the 64 bytes that from_wide reduces to a scalar.
  const auto a0 = hash_multi(tag, {seed, types::as_bytes("0")});
  const auto a1 = hash_multi(tag, {seed, types::as_bytes("1")});
  std::array<uint8_t, 64> wide;
  std::copy(a0.begin(), a0.end(), wide.begin());
  std::copy(a1.begin(), a1.end(), wide.begin() + 32);
  return Scalar::from_wide(wide);
}

TEST(WalletKeysTest, DerivationFromSeed) {
  const auto seed = seed_of(0x11);
  const auto keys = WalletKeys::from_seed(seed);
  EXPECT_EQ(keys.seed(), seed);
  EXPECT_EQ(keys.scan_secret(), derive("quintaros:derive:scan:v2", seed));
  EXPECT_EQ(keys.spend_secret(), derive("quintaros:derive:spend:v2", seed));
  const Address a = keys.address();
  EXPECT_EQ(a.scan_public, Point::base().mul_vartime(keys.scan_secret()).encode());
  EXPECT_EQ(a.spend_public, Point::base().mul_vartime(keys.spend_secret()).encode());
  EXPECT_EQ(WalletKeys::from_seed(seed).address(), a);
  auto other = seed;
  // A single flipped bit in the last seed byte must change both public keys, so neither key may
  // ignore the end of the seed.
  other[31] ^= 1;
  const auto b = WalletKeys::from_seed(other).address();
  EXPECT_NE(b.scan_public, a.scan_public);
  EXPECT_NE(b.spend_public, a.spend_public);
  // The debug text shows none of the key material, so a logged wallet does not give it away.
  EXPECT_EQ(keys.debug_string(), "WalletKeys(..)");
}

TEST(WalletKeysTest, ViewKeyWatchesTheSameAddress) {
  const auto keys = WalletKeys::from_seed(seed_of(0x22));
  // A view key holds the scan secret and the address but not the spend secret: it can find
  // payments, not spend them.
  const ViewKey view = ViewKey::from_wallet(keys);
  EXPECT_EQ(view.scan_secret(), keys.scan_secret());
  EXPECT_EQ(view.address(), keys.address());
}

// Destroys a record in place and reads its storage before it is released.
template <typename T, typename Make>
std::array<uint8_t, sizeof(T)> bytes_after_destruction(Make make) {
  // A byte array is only aligned to 1, so the alignment of T has to be asked for. The array
  // outlives the object, which is what allows its bytes to be copied out after the destructor
  // call.
  alignas(T) std::array<uint8_t, sizeof(T)> storage;
  T* t = new (storage.data()) T(make());
  t->~T();
  std::array<uint8_t, sizeof(T)> out;
  std::memcpy(out.data(), storage.data(), sizeof(T));
  return out;
}

TEST(WalletKeysTest, SecretsAreWipedOnDrop) {
  const auto wallet = bytes_after_destruction<WalletKeys>([] { return WalletKeys::from_seed(seed_of(0x33)); });
  // Compares the full size of the object, so a secret left in any member would show, not only the
  // seed.
  EXPECT_EQ(wallet, (std::array<uint8_t, sizeof(WalletKeys)>{}));
  const auto keys = WalletKeys::from_seed(seed_of(0x44));
  const auto spend = keys.address().spend_public;
  const auto view = bytes_after_destruction<ViewKey>([&] { return ViewKey(keys.scan_secret(), spend); });
  // The scan secret is zero; the public key is left as it was.
  EXPECT_TRUE(std::all_of(view.begin(), view.begin() + sizeof(Scalar), [](uint8_t b) { return b == 0; }));
  // This relies on the layout of ViewKey: the scalar first, the public key directly after it.
  // Reordering or adding members breaks the offsets, not the wiping.
  EXPECT_TRUE(std::equal(spend.begin(), spend.end(), view.begin() + sizeof(Scalar)));
}

// Under valgrind the seed is marked undefined: derivation must not branch on it.
TEST(WalletKeysConstantTime, DerivationDoesNotBranchOnTheSeed) {
  auto seed = seed_of(0x66);
  // Computed before the seed is marked, as the reference for the second run.
  const Address want = WalletKeys::from_seed(seed).address();
  // From here memcheck reports a branch or memory index that depends on the seed. Outside valgrind
  // these requests do nothing, and the test only compares two derivations.
  VALGRIND_MAKE_MEM_UNDEFINED(seed.data(), seed.size());
  Address got = WalletKeys::from_seed(seed).address();
  VALGRIND_MAKE_MEM_DEFINED(seed.data(), seed.size());
  // The address inherits the undefined state from the seed. Without this mark the comparison below
  // would itself be reported.
  VALGRIND_MAKE_MEM_DEFINED(&got, sizeof(got));
  EXPECT_EQ(got, want);
}

TEST(CryptoErrorTest, MessagesAndNames) {
  struct Case {
    CryptoError error;
    std::string_view message, debug;
  };
  const Case cases[] = {
      {CryptoError::Encrypt, "encryption failed", "Encrypt"},
      {CryptoError::Decrypt, "decryption failed", "Decrypt"},
      {CryptoError::BadAddress, "malformed address", "BadAddress"},
      // The dash is U+2014, three bytes in UTF-8.
      {CryptoError::BadAddressChecksum, "address checksum mismatch \xE2\x80\x94 check for a typo",
       "BadAddressChecksum"},
      {CryptoError::BadViewKey, "malformed view key", "BadViewKey"},
      {CryptoError::CommitmentMismatch, "commitment does not open to the stated value", "CommitmentMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(message(c.error), c.message);
    EXPECT_EQ(to_string(c.error), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

class AddressTest : public ::testing::Test {
 protected:
  // text_ is built from address_, so address_ must stay declared first: members are initialised in
  // the order of declaration.
  AddressTest() : address_(WalletKeys::from_seed(seed_of(0x55)).address()), text_(address_.encode()) {}
  // A well-formed text over 64 arbitrary key bytes with its correct checksum.
  static std::string with_valid_checksum(const std::array<uint8_t, 64>& keys) {
    // The checksum is the first four digest bytes over the two raw keys, hashed as one 64-byte
    // part. Taking arbitrary keys lets a test pass the checksum and fail later, at the decoding of
    // the points.
    const auto d = hash_multi("quintaros:addr:checksum:v2", {keys});
    return "qr1" + types::to_hex(keys) + types::to_hex(std::span<const uint8_t>(d.data(), 4));
  }
  Address address_;
  std::string text_;
};

TEST_F(AddressTest, EncodingLayout) {
  // 3 for the prefix, 64 for each key and 8 for the checksum: 3 + 128 + 8 = 139. The spend key
  // therefore starts at 67 and the checksum at 131.
  ASSERT_EQ(text_.size(), 139u);
  EXPECT_EQ(text_.substr(0, 3), "qr1");
  EXPECT_EQ(text_.substr(3, 64), types::to_hex(address_.scan_public));
  EXPECT_EQ(text_.substr(67, 64), types::to_hex(address_.spend_public));
  std::array<uint8_t, 64> keys;
  std::copy(address_.scan_public.begin(), address_.scan_public.end(), keys.begin());
  std::copy(address_.spend_public.begin(), address_.spend_public.end(), keys.begin() + 32);
  EXPECT_EQ(text_, with_valid_checksum(keys));
}

TEST_F(AddressTest, AcceptedSpellings) {
  std::string upper = text_;
  // Starts after the prefix: the hex digits may be upper case, the prefix may not.
  for (size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Spaces around the text are dropped, Unicode ones and line separators included. Whatever the
  // spelling, encoding the result again gives the original text.
  const std::string cases[] = {
      text_, text_ + "\n", "  " + text_, "\t" + text_ + "\r\n", upper, "\u3000" + text_ + "\u00A0", text_ + "\u2029",
      "\u0085\u200A" + text_ + "\v\f",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    const auto a = Address::decode(c);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, address_);
    EXPECT_EQ(a->encode(), text_);
  }
}

TEST_F(AddressTest, RefusedTexts) {
  auto key_digit = text_;
  // Picks a digit that differs from the one there, so the text changes whatever the key was. Index
  // 10 lies in the scan key.
  key_digit[10] = key_digit[10] == '0' ? '1' : '0';
  auto check_digit = text_;
  check_digit.back() = check_digit.back() == '0' ? '1' : '0';
  std::array<uint8_t, 64> not_points;
  not_points.fill(0xff);
  std::string upper_prefix = text_;
  upper_prefix[0] = 'Q';
  upper_prefix[1] = 'R';
  std::string inner_space = text_;
  inner_space.insert(70, " ");
  std::string non_hex = text_;
  non_hex[20] = 'g';
  auto bad_checksum_bad_keys = with_valid_checksum(not_points);
  // Wrong checksum and invalid keys at once: the checksum error must win, which shows that the
  // points are decoded last.
  bad_checksum_bad_keys.back() = bad_checksum_bad_keys.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string text;
    CryptoError want;
  };
  // Wrong length, prefix or digits give BadAddress before the checksum is looked at. The
  // 141-character text has 138 digits, a whole number of bytes, so it fails on length and not on
  // an odd digit count.
  const Case cases[] = {
      {"empty", "", CryptoError::BadAddress},
      {"blank", " \n", CryptoError::BadAddress},
      {"bare prefix", "qr1", CryptoError::BadAddress},
      {"upper-case prefix", upper_prefix, CryptoError::BadAddress},
      {"138 characters", text_.substr(0, 138), CryptoError::BadAddress},
      {"140 characters", text_ + "0", CryptoError::BadAddress},
      {"141 characters", text_ + "00", CryptoError::BadAddress},
      {"inner space", inner_space, CryptoError::BadAddress},
      {"non-hex digit", non_hex, CryptoError::BadAddress},
      {"unicode space inside", text_.substr(0, 50) + "\u2003" + text_.substr(50), CryptoError::BadAddress},
      {"key digit changed", key_digit, CryptoError::BadAddressChecksum},
      {"checksum digit changed", check_digit, CryptoError::BadAddressChecksum},
      {"keys are not points", with_valid_checksum(not_points), CryptoError::BadAddress},
      {"checksum before keys", bad_checksum_bad_keys, CryptoError::BadAddressChecksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Address::decode(c.text);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), c.want);
  }
}

}  // namespace
}  // namespace quintaros::crypto
