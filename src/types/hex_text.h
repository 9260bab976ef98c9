// Hex text decoded with messages a person can act on: which character is wrong and
// where. For texts that arrive from people and files (receipts, wallet scalars), where
// the plain from_hex of bytes.h would only say "no".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "types/secret.h"

namespace quintaros::types {

// Pairs of hex digits of either case into bytes, kept in a wiping buffer since callers
// decode secrets with it too. Errors: "Odd number of digits" (checked first), else
// "Invalid character 'c' at position N" for the first non-digit, N its zero-based byte
// offset; the character is shown whole when it is a complete UTF-8 sequence and control
// characters in escaped form ('\n', '\u{7f}').
std::expected<SecretBytes, std::string> decode_hex_text(std::string_view text);

}  // namespace quintaros::types
