/*
 * Checks seal and open against a published XChaCha20-Poly1305 vector. The fixture loads key,
 * nonce, associated data, plaintext and sealed bytes; the tests seal and open them unchanged, then
 * damage one input at a time and expect open to refuse. Sealed data is the ciphertext followed
 * directly by the 16-byte tag.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/vectors.h"

namespace quintaros::crypto {
namespace {

types::Bytes hex(const std::string& text) { return types::from_hex(text).value(); }

// The published vector, read once.
class AeadVector : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = testing::load_vectors("xchacha20poly1305.json");
    types::Bytes k = hex(v["key"]), n = hex(v["nonce"]);
    // Checked before the fixed-size span and the copy below, which would run out of bounds on a
    // wrong length. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_EQ(k.size(), aead::kKeyBytes);
    ASSERT_EQ(n.size(), aead::kNonceBytes);
    key = aead::Key(std::span<const uint8_t, 32>(k.data(), 32));
    std::copy(n.begin(), n.end(), nonce.begin());
    ad = hex(v["ad"]);
    std::string text = v["plaintext_ascii"];
    plaintext.assign(text.begin(), text.end());
    sealed = hex(v["ciphertext"]);
    types::Bytes tag = hex(v["tag"]);
    // The vector file holds ciphertext and tag apart, so they are joined here in the order seal
    // returns them.
    sealed.insert(sealed.end(), tag.begin(), tag.end());
  }
  aead::Key key;
  aead::Nonce nonce{};
  types::Bytes ad, plaintext, sealed;
};

TEST_F(AeadVector, SealGivesThePublishedCiphertextAndTag) {
  EXPECT_EQ(types::to_hex(aead::seal(key, nonce, ad, plaintext)), types::to_hex(sealed));
}

TEST_F(AeadVector, OpenGivesThePublishedPlaintext) {
  auto plain = aead::open(key, nonce, ad, sealed);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(types::Bytes(plain->span().begin(), plain->span().end()), plaintext);
}

TEST_F(AeadVector, AnyChangeIsRefused) {
  struct Case {
    std::string name;
    std::function<void(aead::Key&, aead::Nonce&, types::Bytes&, types::Bytes&)> change;
  };
  // Offsets count from the end: size - 16 is the first tag byte and size - 17 the last ciphertext
  // byte. Fifteen bytes cannot hold a tag, so open has to refuse on length before it splits the
  // input.
  const std::vector<Case> cases = {
      {"first ciphertext byte", [](auto&, auto&, auto&, types::Bytes& s) { s[0] ^= 1; }},
      {"last ciphertext byte", [](auto&, auto&, auto&, types::Bytes& s) { s[s.size() - 17] ^= 0x80; }},
      {"first tag byte", [](auto&, auto&, auto&, types::Bytes& s) { s[s.size() - 16] ^= 1; }},
      {"last tag byte", [](auto&, auto&, auto&, types::Bytes& s) { s.back() ^= 1; }},
      {"one byte cut", [](auto&, auto&, auto&, types::Bytes& s) { s.pop_back(); }},
      {"one byte added", [](auto&, auto&, auto&, types::Bytes& s) { s.push_back(0); }},
      {"associated data changed", [](auto&, auto&, types::Bytes& a, auto&) { a[3] ^= 1; }},
      {"associated data dropped", [](auto&, auto&, types::Bytes& a, auto&) { a.clear(); }},
      {"nonce changed", [](auto&, aead::Nonce& n, auto&, auto&) { n[23] ^= 1; }},
      {"key changed", [](aead::Key& k, auto&, auto&, auto&) { k.data()[0] ^= 1; }},
      {"shorter than a tag", [](auto&, auto&, auto&, types::Bytes& s) { s.resize(15); }},
      {"empty", [](auto&, auto&, auto&, types::Bytes& s) { s.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change works on copies, so one row's damage does not reach the next.
    aead::Key k = key;
    aead::Nonce n = nonce;
    types::Bytes a = ad, s = sealed;
    c.change(k, n, a, s);
    EXPECT_FALSE(aead::open(k, n, a, s).has_value());
  }
}

TEST_F(AeadVector, EmptyPlaintextIsJustATag) {
  types::Bytes out = aead::seal(key, nonce, {}, {});
  ASSERT_EQ(out.size(), aead::kTagBytes);
  auto plain = aead::open(key, nonce, {}, out);
  ASSERT_TRUE(plain.has_value());
  // Success with no bytes must stay distinct from refusal, which is the missing value.
  EXPECT_TRUE(plain->empty());
  // With no ciphertext in front, byte 0 already belongs to the tag.
  out[0] ^= 1;
  EXPECT_FALSE(aead::open(key, nonce, {}, out).has_value());
}

}  // namespace
}  // namespace quintaros::crypto
