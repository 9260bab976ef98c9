// The tagged hash of many (left, right) pairs of 32-byte children at once: the inner
// nodes of a Merkle level, hashed several to a call on the widest vector unit on offer.
//
//   PairHasher inner("quintaros:merkle:v2");
//   inner.hash(children, parents, count);  // parents[i] = hash_multi(tag; c[2i], c[2i+1])
//
// Every path gives hash_multi's digest bit for bit; the portable one is the reference
// the others are checked against, once, before the first call may use them.
//
// Threads: a PairHasher is immutable once made and may be shared by any number of
// threads; the path choice is made once per process under a once-only guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quintaros::crypto {

// The implementations of the many-lane compression.
enum class LanePath : uint8_t { portable, sse41, avx2 };

std::string_view to_string(LanePath path);

// Whether this processor can run `path` (the portable one always).
bool lane_path_supported(LanePath path);
// The paths this processor can run, portable first.
std::vector<LanePath> supported_lane_paths();
// The widest supported path whose known answer matches the portable path's, chosen on
// the first call and kept for the process.
LanePath fastest_lane_path();

// Tags up to this many bytes: the framed message of a pair then fits four blocks.
inline constexpr size_t kMaxPairTag = 160;

class PairHasher {
 public:
  // The framing of hash_multi(tag; left, right) for 32-byte children. A tag longer than
  // kMaxPairTag is a broken invariant (tags are constants of the code).
  explicit PairHasher(std::string_view tag);

  // out[32i .. 32i+32) = hash_multi(tag; in[64i .. 64i+32), in[64i+32 .. 64i+64)) for
  // i < count: `in` holds 64 * count bytes (the children in order, as a Merkle level
  // lays them out), `out` 32 * count. `out` may be `in` (each parent is written after
  // its own children and those before it were read). On fastest_lane_path().
  void hash(const uint8_t* in, uint8_t* out, size_t count) const;
  // The same on `path`, which the processor must support (a broken invariant otherwise).
  void hash(const uint8_t* in, uint8_t* out, size_t count, LanePath path) const;

  // Framing: the message with zero children and zero padding, and where the children go.
  struct Layout {
    alignas(64) uint8_t message[256];
    uint32_t left_at = 0;
    uint32_t right_at = 0;
    uint32_t blocks = 0;     // 64-byte blocks of the message
    uint32_t last_len = 0;   // bytes of the last block, 1 to 64
  };
  const Layout& layout() const { return layout_; }

 private:
  Layout layout_;
};

}  // namespace quintaros::crypto
