// A stand-in record for the framing tests: a payload decodes when it starts with 'B', so
// the cases show the framing rules and their messages alone.
#pragma once

#include <expected>
#include <string>

#include "types/bytes.h"

namespace quintaros::storage::test_support {

inline std::expected<std::string, std::string> decode_stand_in(types::ByteSpan payload) {
  if (payload.empty() || payload[0] != 'B') return std::unexpected(std::string("not a block"));
  return std::string(payload.begin(), payload.end());
}

}  // namespace quintaros::storage::test_support
