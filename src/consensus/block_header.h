// Block headers, their proof-of-work pre-image and hash, and the compact header a chain
// keeps for every height.
//
//   preimage = hash_multi("quintaros:block:v2"; version 4 LE, height 8 LE, prev_hash,
//                         utxo_root, kernel_sum, body_root, timestamp_unix 8 LE,
//                         difficulty 8 LE, reward_darks 8 LE)          (no nonce)
//   hash     = hash_multi("quintaros:block:v2"; preimage, nonce 8 LE)
//
// The body enters only through body_root. Plain values; everything is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "types/bytes.h"
#include "types/hash256.h"
#include "types/record.h"

namespace quintaros::consensus {

struct BlockHeader {
  uint32_t version = 0;
  uint64_t height = 0;
  types::Hash256 prev_hash{};
  types::Bytes32 utxo_root{};
  types::Bytes32 kernel_sum{};  // commitment encoding of the chain's kernel sum after the block
  types::Hash256 body_root{};
  uint64_t timestamp_unix = 0;
  uint64_t difficulty = 0;
  uint64_t nonce = 0;
  uint64_t reward_darks = 0;

  static constexpr size_t kBinarySize = 4 + 8 + 32 + 32 + 32 + 32 + 8 + 8 + 8 + 8;

  // Every field but the nonce; never fails.
  types::Hash256 pow_preimage() const;
  // The block hash; never fails.
  types::Hash256 hash() const;

  // One line, every field by name: BlockHeader { version: 8, height: 0, prev_hash: Hash256([..]), .. }
  std::string debug_string() const;
  bool operator==(const BlockHeader&) const = default;
};

// One per height from 0: what the difficulty window, median time past and the header
// pages read, so they work on chains that no longer hold the bodies.
struct CompactHeader {
  types::Hash256 hash{};
  types::Hash256 prev_hash{};
  uint64_t height = 0;
  uint64_t timestamp = 0;  // Unix seconds
  uint64_t difficulty = 0;

  static CompactHeader of(const BlockHeader& header) {
    return {header.hash(), header.prev_hash, header.height, header.timestamp_unix, header.difficulty};
  }

  std::string debug_string() const;  // CompactHeader { hash: Hash256([..]), .. }
  bool operator==(const CompactHeader&) const = default;
};

// JSON: the ten keys in declared order, 32-byte values as arrays of numbers; binary: the
// fields little-endian, 172 bytes.
constexpr auto describe(std::type_identity<BlockHeader>) {
  using H = BlockHeader;
  return types::record<H>("BlockHeader", types::field("version", &H::version), types::field("height", &H::height),
                          types::field("prev_hash", &H::prev_hash), types::field("utxo_root", &H::utxo_root),
                          types::field("kernel_sum", &H::kernel_sum), types::field("body_root", &H::body_root),
                          types::field("timestamp_unix", &H::timestamp_unix),
                          types::field("difficulty", &H::difficulty), types::field("nonce", &H::nonce),
                          types::field("reward_darks", &H::reward_darks));
}

constexpr auto describe(std::type_identity<CompactHeader>) {
  using C = CompactHeader;
  return types::record<C>("CompactHeader", types::field("hash", &C::hash), types::field("prev_hash", &C::prev_hash),
                          types::field("height", &C::height), types::field("timestamp", &C::timestamp),
                          types::field("difficulty", &C::difficulty));
}

inline std::string BlockHeader::debug_string() const { return types::debug_text(*this); }
inline std::string CompactHeader::debug_string() const { return types::debug_text(*this); }

// hash_multi("quintaros:block:v2"; preimage, nonce 8 LE).
types::Hash256 block_hash_from_preimage(const types::Hash256& preimage, uint64_t nonce);

}  // namespace quintaros::consensus
