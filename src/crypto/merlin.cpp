/*
 * Turns labelled messages and challenge requests into STROBE operations, each framed by its label
 * and its length.
 */
#include "crypto/merlin.h"

#include <limits>

#include "types/bytes.h"
#include "types/fatal.h"

namespace quintaros::crypto {
namespace {

std::array<uint8_t, 4> length_field(size_t n) {
  // Narrowing a larger size would give two different lengths the same four-byte field.
  if (n > std::numeric_limits<uint32_t>::max()) quintaros::types::fatal("merlin: message longer than 2^32 - 1 bytes");
  return types::le32(static_cast<uint32_t>(n));
}

}  // namespace

Transcript::Transcript(std::string_view label) : strobe_(types::as_bytes("Merlin v1.0")) {
  append_message("dom-sep", types::as_bytes(label));
}

void Transcript::append_message(std::string_view label, std::span<const uint8_t> message) {
  const auto len = length_field(message.size());
  strobe_.meta_ad(types::as_bytes(label), false);
  // The true flag continues the metadata begun by the label, so label and length form one
  // operation.
  strobe_.meta_ad(len, true);
  strobe_.ad(message, false);
}

void Transcript::append_u64(std::string_view label, uint64_t value) { append_message(label, types::le64(value)); }

void Transcript::challenge_bytes(std::string_view label, std::span<uint8_t> out) {
  const auto len = length_field(out.size());
  strobe_.meta_ad(types::as_bytes(label), false);
  // The requested length is absorbed first, so asking for 32 or 64 bytes gives unrelated output.
  strobe_.meta_ad(len, true);
  strobe_.prf(out, false);
}

}  // namespace quintaros::crypto
