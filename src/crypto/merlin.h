// Merlin transcripts: Fiat-Shamir for interactive proofs, over STROBE-128.
//
// A Transcript absorbs labelled messages and hands out labelled challenge bytes that
// depend on everything absorbed before. Labels are the protocol's own constants.
// Copying a transcript forks it. State is wiped on destruction. Not thread-safe.
//
//   Transcript t("my protocol");
//   t.append_message("key", key_bytes);
//   std::array<uint8_t, 64> c;
//   t.challenge_bytes("c", c);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/strobe.h"

namespace quintaros::crypto {

class Transcript {
 public:
  // Starts the "Merlin v1.0" protocol and appends `label` under "dom-sep".
  explicit Transcript(std::string_view label);

  // Message lengths are framed as 32-bit values; longer messages are a caller bug.
  void append_message(std::string_view label, std::span<const uint8_t> message);
  // `value` as 8 bytes little-endian.
  void append_u64(std::string_view label, uint64_t value);
  // Fills `out` (at most 2^32 - 1 bytes) with challenge bytes under `label`.
  void challenge_bytes(std::string_view label, std::span<uint8_t> out);

 private:
  Strobe128 strobe_;
};

}  // namespace quintaros::crypto
