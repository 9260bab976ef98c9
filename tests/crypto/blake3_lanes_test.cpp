// The many-lane pair hash on every path this processor offers, against plain BLAKE3 of
// the framed message built here byte by byte.
#include "crypto/blake3_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/hash.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

types::Bytes framed(std::string_view tag, const uint8_t* left, const uint8_t* right) {
  types::Bytes m;
  auto put = [&](uint64_t v) {
    auto le = types::le64(v);
    m.insert(m.end(), le.begin(), le.end());
  };
  put(tag.size());
  m.insert(m.end(), tag.begin(), tag.end());
  put(2);
  put(32);
  m.insert(m.end(), left, left + 32);
  put(32);
  m.insert(m.end(), right, right + 32);
  return m;
}

types::Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  types::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::string path_names() {
  std::string out;
  for (LanePath p : supported_lane_paths()) out += std::string(to_string(p)) + " ";
  return out;
}

TEST(Blake3Lanes, PathsOnOffer) {
  const auto paths = supported_lane_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), LanePath::portable);
  // Every path here passes its known answer, so the widest is the one taken.
  EXPECT_EQ(fastest_lane_path(), paths.back());
  RecordProperty("paths", path_names());
  if (paths.size() < 3) std::cout << "only these lane paths run here: " << path_names() << "\n";
}

// Tag lengths put the message at one to four blocks, with the last block full (t = 32,
// 96) or holding one byte (t = 33, 97); counts cover an empty call, a tail alone, whole
// groups of four and eight, and groups with a tail.
TEST(Blake3Lanes, EveryPathMatchesPlainBlake3) {
  const std::string long_tag(kMaxPairTag, 'x');
  for (size_t tag_len : {size_t{0}, size_t{1}, size_t{19}, size_t{32}, size_t{33}, size_t{96}, size_t{97}, kMaxPairTag}) {
    const std::string tag = tag_len == 19 ? std::string("quintaros:merkle:v2") : long_tag.substr(0, tag_len);
    const PairHasher hasher(tag);
    for (size_t count : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
      const types::Bytes in = random_bytes(64 * count, static_cast<uint32_t>(tag_len * 1000 + count));
      types::Bytes want(32 * count);
      for (size_t i = 0; i < count; ++i) {
        const Digest d = blake3(framed(tag, in.data() + 64 * i, in.data() + 64 * i + 32));
        std::copy(d.begin(), d.end(), want.begin() + static_cast<ptrdiff_t>(32 * i));
      }
      for (LanePath path : supported_lane_paths()) {
        SCOPED_TRACE(std::string(to_string(path)) + " tag " + std::to_string(tag_len) + " count " +
                     std::to_string(count));
        types::Bytes out(32 * count, 0xee);
        hasher.hash(in.data(), out.data(), count, path);
        EXPECT_EQ(types::to_hex(out), types::to_hex(want));
      }
      types::Bytes out(32 * count);
      hasher.hash(in.data(), out.data(), count);
      EXPECT_EQ(types::to_hex(out), types::to_hex(want)) << "fastest path";
    }
  }
}

// A Merkle level folded onto itself: each parent lands over children already read.
TEST(Blake3Lanes, InPlaceOverItsOwnChildren) {
  const PairHasher hasher("quintaros:merkle:v2");
  constexpr size_t kCount = 37;
  const types::Bytes in = random_bytes(64 * kCount, 9);
  for (LanePath path : supported_lane_paths()) {
    SCOPED_TRACE(to_string(path));
    types::Bytes separate(32 * kCount);
    hasher.hash(in.data(), separate.data(), kCount, path);
    types::Bytes level = in;
    hasher.hash(level.data(), level.data(), kCount, path);
    level.resize(32 * kCount);
    EXPECT_EQ(level, separate);
  }
}

}  // namespace
}  // namespace quintaros::crypto
