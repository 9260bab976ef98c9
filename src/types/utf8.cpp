/*
 * Decodes UTF-8 one sequence at a time. utf8_sequence_length is the single judge of what is well
 * formed: validation walks the text by its answers, and trimming calls it before code_point, which
 * decodes without checks of its own.
 */
#include "types/utf8.h"

#include <cstdint>

namespace quintaros::types {

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above can't start a sequence.
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point per length, which refuses overlong forms: C0 80 decodes to 0, below 0x80.
  constexpr uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t len = utf8_sequence_length(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The scalar value of the well-formed sequence of `len` bytes at the start of `s`.
uint32_t code_point(std::string_view s, size_t len) {
  // Requires a len that utf8_sequence_length returned for this text, and not 0.
  const auto c = static_cast<unsigned char>(s[0]);
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3Fu);
  return cp;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t len = utf8_sequence_length(s.substr(begin));
    if (len == 0 || !is_white_space(code_point(s.substr(begin), len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte; a sequence must end exactly at `end` to count.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The view is cut at `end`, so bytes already trimmed can't complete a sequence. For a trailing
    // E3 80 80 (U+3000), start moves back two bytes and len is 3, so all three go.
    const size_t len = utf8_sequence_length(s.substr(start, end - start));
    // A malformed tail gives len 0, which never equals the span of at least one byte, so trimming
    // stops there.
    if (len != end - start || !is_white_space(code_point(s.substr(start), len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quintaros::types
