// UTF-8 validation with the error position of a strict decoder: no overlong forms,
// no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "types/bytes.h"

namespace quintaros::types {

struct Utf8Check {
  bool ok = true;
  size_t valid_up_to = 0;  // bytes before the first bad sequence
  size_t error_len = 0;    // length of the bad sequence; 0 when the input ends inside one
};

Utf8Check check_utf8(ByteSpan bytes);

// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(const Utf8Check& c);

}  // namespace quintaros::types
