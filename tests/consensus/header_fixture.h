// Block headers with recognisable bytes for the consensus record tests: each hash field
// is one byte repeated, so a field out of place shows in the JSON, binary or Debug form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "consensus/block_header.h"

namespace quintaros::consensus::test_support {

inline std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a;
  a.fill(v);
  return a;
}

// "[v,v,...,v]" with 32 entries: how JSON (sep ",") and Debug (sep ", ") show filled(v).
inline std::string byte_list(uint8_t v, std::string_view sep = ",") {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += std::string(i ? sep : "") + std::to_string(v);
  return out + "]";
}

// Version 8, hash fields filled with 1 to 4, a fixed time, difficulty and reward.
inline BlockHeader filled_header(uint64_t height, uint64_t nonce) {
  BlockHeader h;
  h.version = 8;
  h.height = height;
  h.prev_hash.bytes.fill(1);
  h.utxo_root.fill(2);
  h.kernel_sum.fill(3);
  h.body_root.bytes.fill(4);
  h.timestamp_unix = 1'700'000'000;
  h.difficulty = 60;
  h.nonce = nonce;
  h.reward_darks = 600'000'000;
  return h;
}

}  // namespace quintaros::consensus::test_support
