/*
 * Computes an Argon2id tag in stages that must run in order: hash parameters and inputs to a
 * 64-byte seed, expand it into the first two blocks of each lane, fill the remaining blocks pass
 * by pass, then hash the XOR of the lanes' last blocks into the output. The public call checks
 * sizes and processor support up front, because the later stages rely on them without checking
 * again. Filler keeps the lane geometry and the chosen compression function, and works in place on
 * the caller's memory.
 */
#include "crypto/detail/argon2_fill.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/detail/argon2_block.h"

namespace quintaros::crypto::pow::detail {
namespace {

constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeId = 2;
constexpr uint32_t kSyncPoints = 4;  // slices per pass
constexpr size_t kAddressesPerBlock = kBlockWords;
constexpr size_t kMinTag = crypto_generichash_blake2b_BYTES_MIN;

bool fits32(size_t n) { return n <= UINT32_MAX; }

// Writes the low 32 bits of x in little-endian order whatever the host's byte order. Higher bits
// are dropped, which is why argon2id_fill first refuses lengths that do not fit.
void put32(crypto_generichash_blake2b_state& st, uint64_t x) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
  crypto_generichash_blake2b_update(&st, b, sizeof b);
}

// The length prefix keeps neighbouring inputs apart: "ab" then "c" hashes differently from "a"
// then "bc". An empty span still contributes its zero length.
void put_span(crypto_generichash_blake2b_state& st, std::span<const uint8_t> s) {
  put32(st, s.size());
  if (!s.empty()) crypto_generichash_blake2b_update(&st, s.data(), s.size());
}

// H0: BLAKE2b-512 over the parameters and every input, each length-prefixed.
std::array<uint8_t, 64> initial_hash(const Argon2Input& in, size_t tag_len) {
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, 64);
  for (uint64_t x : {uint64_t{in.lanes}, uint64_t{tag_len}, uint64_t{in.memory_kib}, uint64_t{in.passes},
                     uint64_t{kVersion}, uint64_t{kTypeId}})
    put32(st, x);
  put_span(st, in.password);
  put_span(st, in.salt);
  put_span(st, in.secret);
  put_span(st, in.associated_data);
  std::array<uint8_t, 64> h0;
  crypto_generichash_blake2b_final(&st, h0.data(), h0.size());
  return h0;
}

// H' (the variable-length hash) of head || tail into out; out.size() >= 16.
void hash_prime(std::span<uint8_t> out, std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  crypto_generichash_blake2b_state st;
  // The digest length is a BLAKE2b parameter, so a 32-byte result is not a prefix of the 64-byte
  // one; the state must be set up with the real size.
  const size_t first = std::min<size_t>(out.size(), 64);
  crypto_generichash_blake2b_init(&st, nullptr, 0, first);
  put32(st, out.size());
  crypto_generichash_blake2b_update(&st, head.data(), head.size());
  if (!tail.empty()) crypto_generichash_blake2b_update(&st, tail.data(), tail.size());
  if (out.size() <= 64) {
    crypto_generichash_blake2b_final(&st, out.data(), out.size());
    return;
  }
  // Chained 64-byte digests, each contributing its first half, and a last one sized to
  // what remains (33 to 64 bytes).
  uint8_t v[64];
  crypto_generichash_blake2b_final(&st, v, sizeof v);
  size_t pos = 0;
  // For a 1024-byte block, 30 rounds copy 32 bytes each (960) and the last digest supplies 64. For
  // 100 bytes, two rounds copy 64 and the last digest supplies 36.
  for (;;) {
    std::memcpy(out.data() + pos, v, 32);
    pos += 32;
    const size_t left = out.size() - pos;
    if (left <= 64) {
      crypto_generichash_blake2b(out.data() + pos, left, v, sizeof v, nullptr, 0);
      return;
    }
    crypto_generichash_blake2b(v, sizeof v, v, sizeof v, nullptr, 0);
  }
}

void load_block(Block& b, const uint8_t* bytes) {
  for (size_t i = 0; i < kBlockWords; ++i) {
    uint64_t w = 0;
    for (int j = 7; j >= 0; --j) w = (w << 8) | bytes[8 * i + static_cast<size_t>(j)];
    b.v[i] = w;
  }
}

void store_block(uint8_t* bytes, const Block& b) {
  for (size_t i = 0; i < kBlockWords; ++i)
    for (size_t j = 0; j < 8; ++j) bytes[8 * i + j] = static_cast<uint8_t>(b.v[i] >> (8 * j));
}

CompressFn compress_for(FillPath path) {
  switch (path) {
    case FillPath::avx2: return compress_avx2;
    case FillPath::ssse3: return compress_ssse3;
    case FillPath::portable: break;
  }
  return compress_portable;
}

// One run of the fill over lanes x lane_length blocks.
class Filler {
 public:
  // With 64 blocks and 2 lanes, a lane has 32 blocks and a segment 8. The divisions assume the
  // checks in argon2id_fill, which rule out zero lanes.
  Filler(Block* memory, const Argon2Input& in, CompressFn compress)
      : mem_(memory),
        lanes_(in.lanes),
        passes_(in.passes),
        lane_length_(argon2_block_count(in.memory_kib, in.lanes) / in.lanes),
        segment_length_(lane_length_ / kSyncPoints),
        compress_(compress) {}

  // Blocks 0 and 1 of a lane are H' of the seed, the block index and the lane number, in that
  // order, both as 32-bit little-endian. They must exist before fill(), which starts the first
  // segment at block 2.
  void first_blocks(std::span<const uint8_t, 64> h0) {
    uint8_t bytes[sizeof(Block)];
    for (uint32_t lane = 0; lane < lanes_; ++lane)
      for (uint32_t index = 0; index < 2; ++index) {
        uint8_t suffix[8];
        for (int i = 0; i < 4; ++i) {
          suffix[i] = static_cast<uint8_t>(index >> (8 * i));
          suffix[4 + i] = static_cast<uint8_t>(lane >> (8 * i));
        }
        hash_prime(bytes, h0, suffix);
        load_block(at(lane, index), bytes);
      }
  }

  // The slice loop sits outside the lane loop because a segment may refer to other lanes' earlier
  // slices: all lanes must finish slice s before any starts s + 1.
  void fill() {
    for (uint32_t pass = 0; pass < passes_; ++pass)
      for (uint32_t slice = 0; slice < kSyncPoints; ++slice)
        for (uint32_t lane = 0; lane < lanes_; ++lane) segment(pass, slice, lane);
  }

  // The last block of every lane, XORed together.
  Block final_block() const {
    Block b = mem_[lane_length_ - 1];
    for (uint32_t lane = 1; lane < lanes_; ++lane)
      for (size_t i = 0; i < kBlockWords; ++i) b.v[i] ^= mem_[lane * lane_length_ + lane_length_ - 1].v[i];
    return b;
  }

 private:
  Block& at(uint32_t lane, size_t index) { return mem_[lane * lane_length_ + index]; }

  // The block of the reference lane that position `index` of (pass, slice) refers to:
  // the 32-bit J1 mapped non-uniformly onto the blocks already written and not in the
  // segment being filled by another lane.
  size_t reference_index(uint32_t pass, uint32_t slice, size_t index, uint32_t j1, bool same_lane) const {
    // Counts the eligible blocks. In the same lane it leaves out the previous block, already the
    // other input of the compression; in another lane it leaves out the current segment, plus one
    // more block at index 0. It stays at least 1, since the first segment starts at index 2 and
    // refers to its own lane.
    size_t area;
    if (pass == 0) {
      area = slice * segment_length_;
      area = same_lane ? area + index - 1 : area - (index == 0 ? 1 : 0);
    } else {
      area = lane_length_ - segment_length_;
      area = same_lane ? area + index - 1 : area - (index == 0 ? 1 : 0);
    }
    // Squaring j1 favours recent blocks. In pass 0, slice 1, with 8-block segments, same lane and
    // index 3, the area is 8 + 3 - 1 = 10. Then j1 = 0 gives block 9, the newest eligible, and j1
    // = 2^31 gives x = 2^30, so 10 - 1 - 2 = 7.
    uint64_t x = uint64_t{j1} * j1 >> 32;
    x = area - 1 - (area * x >> 32);
    // From the second pass on, the oldest eligible block is the first of the next slice, left from
    // the previous pass. The window can run past the lane's end, hence the modulo below.
    const size_t start = (pass == 0 || slice == kSyncPoints - 1) ? 0 : (slice + 1) * segment_length_;
    return (start + x) % lane_length_;
  }

  struct Position {
    uint32_t pass, slice, lane;
  };

  // The block that position `i` of the segment refers to when its pseudo-random word is
  // `pseudo`.
  const Block& reference(const Position& at_pos, size_t i, uint64_t pseudo) {
    // During the first segment other lanes may hold nothing but their two starting blocks, so the
    // reference stays in its own lane.
    const uint32_t ref_lane = (at_pos.pass == 0 && at_pos.slice == 0)
                                  ? at_pos.lane
                                  : static_cast<uint32_t>((pseudo >> 32) % lanes_);
    return at(ref_lane, reference_index(at_pos.pass, at_pos.slice, i, static_cast<uint32_t>(pseudo),
                                        ref_lane == at_pos.lane));
  }

  // Starts loading a block the fill reads next; its lines would otherwise arrive one
  // cache miss at a time in the middle of the compression.
  static void prefetch(const Block& b) {
    const auto* p = reinterpret_cast<const char*>(b.v);
    for (size_t line = 0; line < sizeof(Block); line += 64) __builtin_prefetch(p + line);
  }

  struct NextReference {
    Filler* self;
    Position pos;
    size_t next;  // segment index of the block after the one being written
  };
  // Runs inside the compression, through the hint. word0 is the value the next iteration will read
  // as prev.v[0], so both compute the same reference. The last block of a segment has no successor
  // here and fetches nothing.
  static void prefetch_next(const void* ctx, uint64_t word0) {
    const auto* n = static_cast<const NextReference*>(ctx);
    if (n->next < n->self->segment_length_) prefetch(n->self->reference(n->pos, n->next, word0));
  }

  void segment(uint32_t pass, uint32_t slice, uint32_t lane) {
    const Position pos{pass, slice, lane};
    // The first two slices of the first pass take their references from a counter-driven
    // stream, independent of the password; the rest from the previous block.
    const bool independent = pass == 0 && slice < 2;
    Block input{}, addresses{};
    const Block zero{};
    // The counter rises before use, so the first address block comes from counter 1. Two
    // compressions with a zero block turn it into 128 pseudo-random words, one per position.
    auto next_addresses = [&] {
      ++input.v[6];
      compress_(zero, input, addresses, false, {});
      compress_(zero, addresses, addresses, false, {});
    };
    if (independent) {
      input.v[0] = pass;
      input.v[1] = lane;
      input.v[2] = slice;
      input.v[3] = lane_length_ * lanes_;
      input.v[4] = passes_;
      input.v[5] = kTypeId;
    }
    size_t first = 0;
    // Positions 0 and 1 are already filled. Starting at 2 skips the refill the loop does at
    // multiples of 128, so the first address block is made here; slice 1 starts at 0 and gets its
    // own in the loop.
    if (pass == 0 && slice == 0) {
      first = 2;
      if (independent) next_addresses();
    }
    const size_t base = slice * segment_length_;
    NextReference next{this, pos, 0};
    const FirstWordHint hint{independent ? nullptr : prefetch_next, &next};
    for (size_t i = first; i < segment_length_; ++i) {
      const size_t index = base + i;
      // Block 0 of a lane follows the lane's last block, written in the previous pass.
      const Block& prev = at(lane, index == 0 ? lane_length_ - 1 : index - 1);
      uint64_t pseudo;
      if (independent) {
        if (i % kAddressesPerBlock == 0) next_addresses();
        pseudo = addresses.v[i % kAddressesPerBlock];
        const size_t j = i + 1;
        // At a multiple of 128 the next addresses are not generated yet, so there is nothing to
        // prefetch from.
        if (j < segment_length_ && j % kAddressesPerBlock != 0) prefetch(reference(pos, j, addresses.v[j % kAddressesPerBlock]));
      } else {
        pseudo = prev.v[0];
      }
      // Set before the compression, because the hint reads it through the pointer while that call
      // is running.
      next.next = i + 1;
      // From the second pass on, the new block is XORed into the old one.
      compress_(prev, reference(pos, i, pseudo), at(lane, index), pass != 0, hint);
    }
  }

  Block* mem_;
  uint32_t lanes_;
  uint32_t passes_;
  // Must stay declared before segment_length_, which is initialised from it: members are
  // initialised in declaration order.
  size_t lane_length_;
  size_t segment_length_;
  CompressFn compress_;
};

bool cpu_has(FillPath path) {
  switch (path) {
    case FillPath::avx2: return __builtin_cpu_supports("avx2");
    case FillPath::ssse3: return __builtin_cpu_supports("ssse3");
    case FillPath::portable: break;
  }
  return true;
}

}  // namespace

std::string_view to_string(FillPath path) {
  switch (path) {
    case FillPath::avx2: return "avx2";
    case FillPath::ssse3: return "ssse3";
    case FillPath::portable: break;
  }
  return "portable";
}

bool fill_path_supported(FillPath path) { return cpu_has(path); }

std::vector<FillPath> supported_fill_paths() {
  std::vector<FillPath> out;
  // Ordered from narrowest to widest, as fastest_fill_path() takes the last entry. The portable
  // path is supported everywhere, so the list is not empty.
  for (FillPath p : {FillPath::portable, FillPath::ssse3, FillPath::avx2})
    if (fill_path_supported(p)) out.push_back(p);
  return out;
}

FillPath fastest_fill_path() {
  static const FillPath chosen = supported_fill_paths().back();
  return chosen;
}

bool argon2id_fill(Argon2Memory& memory, const Argon2Input& in, std::span<uint8_t> out, FillPath path) {
  if (out.size() < kMinTag || !fits32(out.size())) return false;
  if (in.salt.size() < 8) return false;
  for (auto s : {in.password, in.salt, in.secret, in.associated_data})
    if (!fits32(s.size())) return false;
  if (in.lanes < 1 || in.lanes >= (uint32_t{1} << 24) || in.passes < 1) return false;
  // Dividing avoids the overflow that 8 * lanes could have in 32 bits. With 4 lanes, 31 KiB gives
  // 3 and is refused, while 32 gives 4 and passes.
  if (in.memory_kib / 8 < in.lanes) return false;
  const size_t blocks = argon2_block_count(in.memory_kib, in.lanes);
  if (memory.size_bytes() < blocks * sizeof(Block)) return false;
  // Running a vector path on a processor without it would raise an illegal instruction.
  if (!fill_path_supported(path)) return false;

  const auto h0 = initial_hash(in, out.size());
  // Block is 64-byte aligned and the vector paths use aligned loads and stores, so the buffer must
  // start on such a boundary.
  Filler filler(reinterpret_cast<Block*>(memory.data()), in, compress_for(path));
  filler.first_blocks(h0);
  filler.fill();
  uint8_t last[sizeof(Block)];
  store_block(last, filler.final_block());
  hash_prime(out, last, {});
  return true;
}

bool argon2id_fill(Argon2Memory& memory, const Argon2Input& in, std::span<uint8_t> out) {
  return argon2id_fill(memory, in, out, fastest_fill_path());
}

}  // namespace quintaros::crypto::pow::detail
