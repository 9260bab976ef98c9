/*
 * Hashes a tag and a list of parts into 32 bytes by two routes that must agree. Messages of up to
 * 256 bytes are laid out on the stack and compressed directly; longer ones are streamed through
 * the BLAKE3 hasher. A change to the layout must go into both branches of hash_multi, or the
 * digest would depend on which route the size selects.
 */
#include "crypto/hash.h"

#include <cstring>

extern "C" {
#include "blake3_impl.h"
}

namespace quintaros::crypto {
namespace {

constexpr size_t kStackLimit = 256;  // four 64-byte blocks: always within one 1024-byte chunk

inline void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// BLAKE3 of a message that fits in one chunk, as the root of that chunk: no hasher state.
Digest blake3_single_chunk(const uint8_t* msg, size_t len) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  // An empty message still takes one block; 65 bytes take (65 + 63) / 64 = 2.
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {};
    size_t off = b * BLAKE3_BLOCK_LEN;
    size_t n = len - off < BLAKE3_BLOCK_LEN ? len - off : BLAKE3_BLOCK_LEN;
    std::memcpy(block, msg + off, n);
    uint8_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    if (b + 1 == blocks) flags |= CHUNK_END | ROOT;
    // The counter stays 0 because this is the first chunk, and n tells the zero padding of a short
    // last block from data.
    blake3_compress_in_place(cv, block, static_cast<uint8_t>(n), 0, flags);
  }
  Digest out;
  // Little-endian words, as BLAKE3 stores its output.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(cv[i] >> (8 * j));
  }
  return out;
}

}  // namespace

Digest hash_multi(std::string_view tag, std::span<const std::span<const uint8_t>> parts) {
  // The 16 covers the tag length and the part count, 8 bytes each.
  size_t total = 16 + tag.size();
  for (auto p : parts) total += 8 + p.size();

  if (total <= kStackLimit) {
    uint8_t buf[kStackLimit];
    uint8_t* w = buf;
    put_le64(w, tag.size());
    std::memcpy(w + 8, tag.data(), tag.size());
    w += 8 + tag.size();
    put_le64(w, parts.size());
    w += 8;
    for (auto p : parts) {
      put_le64(w, p.size());
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!p.empty()) std::memcpy(w + 8, p.data(), p.size());
      w += 8 + p.size();
    }
    return blake3_single_chunk(buf, total);
  }

  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t len[8];
  put_le64(len, tag.size());
  blake3_hasher_update(&h, len, 8);
  blake3_hasher_update(&h, tag.data(), tag.size());
  put_le64(len, parts.size());
  blake3_hasher_update(&h, len, 8);
  for (auto p : parts) {
    put_le64(len, p.size());
    blake3_hasher_update(&h, len, 8);
    blake3_hasher_update(&h, p.data(), p.size());
  }
  Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Digest blake3(std::span<const uint8_t> message) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, message.data(), message.size());
  Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace quintaros::crypto
