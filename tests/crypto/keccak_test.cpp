/*
 * Tests the Keccak permutation on its own and through a sponge built here on top of it, whose
 * output must equal that of sha3_512 and shake256. The permutation is also run on lanes and on
 * bytes, and the two views must agree.
 */
#include <gtest/gtest.h>

#include "crypto/keccak.h"
#include "crypto/sha3.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

// A textbook FIPS 202 sponge over our permutation, checked against OpenSSL's SHA3.
types::Bytes sponge(types::ByteSpan message, size_t rate, uint8_t suffix, size_t out_len) {
  std::array<uint8_t, 200> st{};
  types::Bytes padded(message.begin(), message.end());
  // The suffix goes in even after a full block, so 72 bytes at rate 72 pad to 144. With 71 bytes
  // the suffix and the final bit share one byte: 0x06 | 0x80 = 0x86.
  padded.push_back(suffix);
  while (padded.size() % rate != 0) padded.push_back(0);
  padded.back() |= 0x80;
  for (size_t off = 0; off < padded.size(); off += rate) {
    for (size_t i = 0; i < rate; ++i) st[i] ^= padded[off + i];
    keccak_f1600(std::span<uint8_t, 200>(st));
  }
  types::Bytes out;
  while (true) {
    // The state is permuted again only while output is still due: 300 bytes at rate 136 come as
    // 136, 136 and 28.
    for (size_t i = 0; i < rate && out.size() < out_len; ++i) out.push_back(st[i]);
    if (out.size() == out_len) return out;
    keccak_f1600(std::span<uint8_t, 200>(st));
  }
}

TEST(Keccak, PermutationOfZeroStateIsTheKnownAnswer) {
  KeccakLanes lanes{};
  keccak_f1600(lanes);
  EXPECT_EQ(lanes[0], 0xF1258F7940E1DDE7ULL);
  EXPECT_EQ(lanes[1], 0x84D5CCF933C0478AULL);
  EXPECT_EQ(lanes[24], 0xEAF1FF7B5CECA249ULL);
}

TEST(Keccak, SpongeMatchesOpenSslAcrossBlockBoundaries) {
  // SHA3-512 rate 72, SHAKE256 rate 136; lengths straddle one and two blocks.
  for (size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 200, 272, 1000}) {
    SCOPED_TRACE(len);
    types::Bytes m(len);
    for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(i * 31 + 7);
    auto sha = sha3_512(m);
    EXPECT_EQ(sponge(m, 72, 0x06, 64), types::Bytes(sha.begin(), sha.end()));
    types::Bytes shake(300);
    shake256(m, shake);
    EXPECT_EQ(sponge(m, 136, 0x1f, shake.size()), shake);
  }
}

TEST(Keccak, ByteViewIsLittleEndianLanes) {
  KeccakLanes lanes{};
  std::array<uint8_t, 200> bytes{};
  for (int i = 0; i < 25; ++i) {
    // No byte carries into the next, since 8 * 25 = 200 still fits, so the eight bytes of a lane
    // stay distinct and a wrong byte order shows.
    lanes[i] = 0x0102030405060708ULL * static_cast<uint64_t>(i + 1);
    auto le = types::le64(lanes[i]);
    std::copy(le.begin(), le.end(), bytes.begin() + 8 * i);
  }
  keccak_f1600(lanes);
  keccak_f1600(std::span<uint8_t, 200>(bytes));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(types::read_le64(bytes.data() + 8 * i), lanes[i]) << i;
}

}  // namespace
}  // namespace quintaros::crypto
