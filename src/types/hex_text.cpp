/*
 * Turns hex text into bytes two digits at a time, and on the first character that is no digit
 * stops with a message quoting it in printable form.
 */
#include "types/hex_text.h"

#include <fmt/format.h>

#include "types/utf8.h"

namespace quintaros::types {

namespace {

// A result of -1 marks a non-digit; the decoder tests for a negative value before using it.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at byte i in single quotes, escaped where it would not print.
std::string quoted_char(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  if (const size_t len = utf8_sequence_length(s.substr(i)); len > 0) return fmt::format("'{}'", s.substr(i, len));
  return fmt::format("'\\u{{{:x}}}'", c);
}

}  // namespace

std::expected<SecretBytes, std::string> decode_hex_text(std::string_view text) {
  // An even length keeps text[i + 1] in range below; empty text passes and gives zero bytes.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  SecretBytes out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(text, i), i));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0)
      return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(text, i + 1), i + 1));
    // For "4f", hi = 4 and lo = 15 combine to 0x4f.
    out.data()[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace quintaros::types
