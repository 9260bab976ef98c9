// Small text helpers of the wallet: Unicode white space, character counts and hex.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "types/secret.h"
#include "types/utf8.h"

namespace quintaros::wallet {

using ::quintaros::types::trim_white_space;

// Whether `text` is well-formed UTF-8 (as is_valid_utf8 judges it); runs of ASCII are
// passed eight bytes at a time, so a megabyte reply costs little.
bool is_valid_utf8_fast(std::string_view text);

// The number of Unicode scalar values of valid UTF-8 text.
size_t count_chars(std::string_view text);

// Hex of either case into bytes kept in a wiping buffer. Errors, in the decoder's words:
// "Odd number of digits", "Invalid character 'c' at position N" (N zero-based).
std::expected<types::SecretBytes, std::string> decode_hex_secret(std::string_view text);

// Overwrites the whole buffer of `s` (its capacity, so a short text stored inside the
// string object is covered too) and empties it.
void wipe_string(std::string& s) noexcept;

}  // namespace quintaros::wallet
