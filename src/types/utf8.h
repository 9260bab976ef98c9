// UTF-8 validation for text that arrives as bytes (arguments, environment, file names).
#pragma once

#include <cstddef>
#include <string_view>

namespace quintaros {

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when it is
// malformed, overlong, a surrogate, beyond U+10FFFF, or `text` is empty.
size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace quintaros
