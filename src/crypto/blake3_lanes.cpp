/*
 * Hashes batches of child pairs through one of three interchangeable routines. The PairHasher
 * constructor frames the message once, leaving gaps for the children, and hash passes that layout
 * to the chosen routine. The first call without an explicit path settles the choice for the
 * process, by testing the supported paths from the widest down against hash_multi.
 */
#include "crypto/blake3_lanes.h"

#include <array>
#include <cstring>
#include <string>

#include "crypto/detail/blake3_lanes.h"
#include "crypto/detail/blake3_lanes_body.h"
#include "crypto/hash.h"
#include "types/fatal.h"

namespace quintaros::crypto {
namespace lanes = detail::lanes;

void detail::lanes::hash_pairs_portable(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count) {
  hash_pairs_with<Scalar, Scalar>(layout, in, out, count);
}

namespace {

bool cpu_has(LanePath path) {
  switch (path) {
    case LanePath::avx2: return __builtin_cpu_supports("avx2");
    case LanePath::sse41: return __builtin_cpu_supports("sse4.1");
    case LanePath::portable: break;
  }
  return true;
}

using PairsFn = void (*)(const lanes::Layout&, const uint8_t*, uint8_t*, size_t);

// Does not ask whether the processor can run the path; callers check first, since an unsupported
// one could stop on an illegal instruction.
PairsFn pairs_for(LanePath path) {
  switch (path) {
    case LanePath::avx2: return lanes::hash_pairs_avx2;
    case LanePath::sse41: return lanes::hash_pairs_sse41;
    case LanePath::portable: break;
  }
  return lanes::hash_pairs_portable;
}

// A path is taken only when it agrees with the one-call tagged hash on a known input:
// 19 pairs fill two groups of eight and leave a tail, under the Merkle tag and under a
// tag long enough for four blocks.
bool known_answer_holds(LanePath path) {
  constexpr size_t kPairs = 19;
  std::array<uint8_t, 64 * kPairs> in;
  // 131 is odd, so any 256 consecutive bytes all differ and swapped children show up as a wrong
  // digest.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string long_tag(kMaxPairTag, 'q');
  for (std::string_view tag : {std::string_view("quintaros:merkle:v2"), std::string_view(long_tag)}) {
    const PairHasher hasher(tag);
    std::array<uint8_t, 32 * kPairs> out;
    // Calls the routine directly: hash without a path would re-enter fastest_lane_path while its
    // static is still being initialised.
    pairs_for(path)(hasher.layout(), in.data(), out.data(), kPairs);
    for (size_t i = 0; i < kPairs; ++i) {
      const Digest want = hash_multi(tag, {std::span<const uint8_t>(in.data() + 64 * i, 32),
                                           std::span<const uint8_t>(in.data() + 64 * i + 32, 32)});
      if (std::memcmp(want.data(), out.data() + 32 * i, 32) != 0) return false;
    }
  }
  return true;
}

// Written byte by byte, so neither the host's byte order nor the alignment of p matters; the tag
// length can leave p at any offset.
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string_view to_string(LanePath path) {
  switch (path) {
    case LanePath::avx2: return "avx2";
    case LanePath::sse41: return "sse4.1";
    case LanePath::portable: break;
  }
  return "portable";
}

bool lane_path_supported(LanePath path) { return cpu_has(path); }

std::vector<LanePath> supported_lane_paths() {
  std::vector<LanePath> out;
  // The order matters: fastest_lane_path tries candidates from the back and relies on portable
  // being first.
  for (LanePath p : {LanePath::portable, LanePath::sse41, LanePath::avx2})
    if (lane_path_supported(p)) out.push_back(p);
  return out;
}

LanePath fastest_lane_path() {
  static const LanePath chosen = [] {
    // Portable is never popped, so the list cannot become empty; it is the fallback when each
    // wider path fails.
    auto paths = supported_lane_paths();
    while (paths.size() > 1 && !known_answer_holds(paths.back())) paths.pop_back();
    return paths.back();
  }();
  return chosen;
}

PairHasher::PairHasher(std::string_view tag) {
  // The framing and both children take 96 bytes, so a 160-byte tag fills the 256-byte buffer
  // exactly and a longer one would overrun it.
  if (tag.size() > kMaxPairTag) types::fatal("pair hash tag exceeds 160 bytes");
  std::memset(layout_.message, 0, sizeof layout_.message);
  // hash_multi's framing: u64le(len tag) || tag || u64le(2) || u64le(32) || left || u64le(32) || right.
  uint8_t* w = layout_.message;
  put_le64(w, tag.size());
  std::memcpy(w + 8, tag.data(), tag.size());
  w += 8 + tag.size();
  put_le64(w, 2);
  put_le64(w + 8, 32);
  // For a 19-byte tag w is at offset 27, so left_at is 43, right_at 83 and total 115.
  layout_.left_at = static_cast<uint32_t>(w + 16 - layout_.message);
  put_le64(w + 48, 32);
  layout_.right_at = layout_.left_at + 40;
  const uint32_t total = layout_.right_at + 32;
  // Rounded up: 115 bytes make 2 blocks with 51 in the last. A total of 256 gives 4 blocks and a
  // last_len of 64, not 0.
  layout_.blocks = (total + 63) / 64;
  layout_.last_len = total - 64 * (layout_.blocks - 1);
}

void PairHasher::hash(const uint8_t* in, uint8_t* out, size_t count) const {
  static const PairsFn fastest = pairs_for(fastest_lane_path());
  fastest(layout_, in, out, count);
}

void PairHasher::hash(const uint8_t* in, uint8_t* out, size_t count, LanePath path) const {
  if (!lane_path_supported(path)) types::fatal("lane path not supported by this processor");
  pairs_for(path)(layout_, in, out, count);
}

}  // namespace quintaros::crypto
