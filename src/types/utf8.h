// UTF-8 validation for text that arrives as bytes: records, arguments, environment,
// file names. Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when it is
// malformed or `text` is empty.
size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Strips characters of the Unicode White_Space property from both ends. Trimming stops at
// a malformed sequence, so any bytes may be given.
std::string_view trim_white_space(std::string_view text);

}  // namespace quintaros::types
