// The many-lane BLAKE3 compression behind PairHasher, one definition per instruction
// set. Internal to blake3_lanes.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_lanes.h"

namespace quintaros::crypto::detail::lanes {

using Layout = PairHasher::Layout;

// `count` pairs from `in` to `count` digests at `out`, as PairHasher::hash describes.
void hash_pairs_portable(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count);
void hash_pairs_sse41(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count);
void hash_pairs_avx2(const Layout& layout, const uint8_t* in, uint8_t* out, size_t count);

}  // namespace quintaros::crypto::detail::lanes
