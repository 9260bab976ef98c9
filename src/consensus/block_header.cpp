/*
 * Hashes a header in two stages: pow_preimage digests everything except the nonce, then
 * block_hash_from_preimage mixes the nonce in. Trying another nonce therefore needs only the
 * second stage.
 */
#include "consensus/block_header.h"

#include "crypto/hash.h"

namespace quintaros::consensus {

namespace {
constexpr std::string_view kBlockTag = "quintaros:block:v2";
}

types::Hash256 BlockHeader::pow_preimage() const {
  const auto v = types::le32(version);
  const auto h = types::le64(height);
  const auto t = types::le64(timestamp_unix);
  const auto d = types::le64(difficulty);
  const auto r = types::le64(reward_darks);
  // The order and widths of these parts fix every block hash, so changing either changes them all.
  return types::Hash256(crypto::hash_multi(
      kBlockTag, {v, h, prev_hash.bytes, utxo_root, kernel_sum, body_root.bytes, t, d, r}));
}

types::Hash256 block_hash_from_preimage(const types::Hash256& preimage, uint64_t nonce) {
  const auto n = types::le64(nonce);
  return types::Hash256(crypto::hash_multi(kBlockTag, {preimage.bytes, n}));
}

types::Hash256 BlockHeader::hash() const { return block_hash_from_preimage(pow_preimage(), nonce); }

}  // namespace quintaros::consensus
