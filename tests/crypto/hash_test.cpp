/*
 * Checks BLAKE3 against published vectors, then checks hash_multi by writing its framed message
 * out in full and hashing that with plain blake3. The two must agree for short and long inputs,
 * and inputs that differ only in tag, part count or part lengths must give different digests.
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "support/vectors.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

// The encoded message, built independently of hash_multi.
types::Bytes encode(std::string_view tag, const std::vector<types::Bytes>& parts) {
  // Numbers go in as eight little-endian bytes. An empty part still adds its zero length, so no
  // parts and one empty part encode differently.
  types::Bytes m;
  auto put = [&](uint64_t v) {
    auto le = types::le64(v);
    m.insert(m.end(), le.begin(), le.end());
  };
  put(tag.size());
  m.insert(m.end(), tag.begin(), tag.end());
  put(parts.size());
  for (const auto& p : parts) {
    put(p.size());
    m.insert(m.end(), p.begin(), p.end());
  }
  return m;
}

Digest hash_parts(std::string_view tag, const std::vector<types::Bytes>& parts) {
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  return hash_multi(tag, spans);
}

TEST(Blake3, OfficialVectors) {
  auto v = testing::load_vectors("blake3.json");
  for (auto& [len, hex] : v["hash"].items()) {
    SCOPED_TRACE(len);
    // The key is the input length in decimal; the input is not stored but rebuilt as the bytes 0
    // to 250, repeating.
    types::Bytes input(std::stoul(len));
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(types::to_hex(blake3(input)), hex.get<std::string>());
  }
}

TEST(HashMulti, MatchesPlainBlake3AcrossTheStackBoundary) {
  const std::string tag = "quintaros:kernel:v2";  // 19 bytes: the header is 16 + 19 = 35
  // One part of n bytes encodes to 35 + 8 + n bytes.
  for (size_t encoded : {35 + 8, 64, 65, 128, 200, 255, 256, 257, 258, 1024, 1025, 3000}) {
    SCOPED_TRACE(encoded);
    size_t n = encoded - 43;
    types::Bytes part(n);
    for (size_t i = 0; i < n; ++i) part[i] = static_cast<uint8_t>(i * 7 + 3);
    auto m = encode(tag, {part});
    ASSERT_EQ(m.size(), encoded);
    EXPECT_EQ(hash_parts(tag, {part}), blake3(m));
  }
  // Many small parts on both sides of the boundary.
  for (size_t count : {0, 1, 5, 23, 24, 40}) {
    // Each part takes 8 + 2 bytes, so 5 parts encode to 35 + 50 = 85 bytes and 23 parts to 265.
    std::vector<types::Bytes> parts(count, types::Bytes{1, 2});
    EXPECT_EQ(hash_parts(tag, parts), blake3(encode(tag, parts))) << count;
  }
}

TEST(HashMulti, FramingSeparatesInputs) {
  const std::string tag = "quintaros:kernel:v2";
  EXPECT_NE(hash_parts(tag, {}), hash_parts(tag, {types::Bytes{}}));
  // Both sides join to 1, 2, 3, 4; only the part lengths tell them apart.
  EXPECT_NE(hash_parts(tag, {types::Bytes{1, 2, 3}, types::Bytes{4}}), hash_parts(tag, {types::Bytes{1, 2}, types::Bytes{3, 4}}));
  std::vector<types::Bytes> five(5, types::Bytes(8, 1)), two(2, types::Bytes(8, 1));
  EXPECT_NE(hash_parts(tag, five), hash_parts(tag, two));
  EXPECT_NE(hash_parts("quintaros:a:v1", {}), hash_parts("quintaros:b:v1", {}));
}

}  // namespace
}  // namespace quintaros::crypto
