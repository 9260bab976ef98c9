// Outside bytes as a range proof and its commitment: the verifier must answer,
// never crash. Input: 32 bytes of commitment, one context-length byte, the context,
// then the proof.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/rangeproof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quintaros::crypto;
  if (size < 33) return 0;
  Commitment commitment;
  for (size_t i = 0; i < 32; ++i) commitment.bytes[i] = data[i];
  const size_t ctx_len = data[32] % 32;
  if (size < 33 + ctx_len) return 0;
  const std::span<const uint8_t> context(data + 33, ctx_len);
  const std::span<const uint8_t> proof(data + 33 + ctx_len, size - 33 - ctx_len);
  (void)rangeproof::verify(proof, commitment, context);
  return 0;
}
