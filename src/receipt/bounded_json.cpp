/*
 * Scans raw bytes once to find where nesting passes a limit, without building any values, and
 * turns such an offset into a line and column.
 */
#include "receipt/bounded_json.h"

namespace quintaros::receipt {

std::optional<size_t> first_too_deep(types::ByteSpan text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = text[i];
    if (in_string) {
      // The byte after a backslash is passed over, so an escaped quote does not end the string and
      // brackets behind it stay text.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 is ignored; decrementing would wrap size_t and make the next
        // check meaningless.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

types::JsonError recursion_error(types::ByteSpan text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return types::JsonError{types::JsonError::Category::Syntax, "recursion limit exceeded", line,
                          offset + 1 - line_start};
}

}  // namespace quintaros::receipt
