/*
 * Quotes text through the JSON string writer, and repairs bad UTF-8 by copying each valid stretch,
 * then U+FFFD, until a check passes.
 */
#include "types/json_string.h"

#include "types/io.h"
#include "types/json_writer.h"
#include "types/utf8.h"

namespace quintaros::types {

std::string json_quote(std::string_view s) {
  std::string out;
  StringSink sink(out);
  JsonWriter<StringSink, false> w(sink);
  w.write_string(s);
  (void)w.finish();  // a string sink cannot fail
  return out;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    const Utf8Check c = check_utf8(as_bytes(s));
    if (c.ok) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, c.valid_up_to));
    out.append("\uFFFD");
    if (c.error_len == 0) return out;  // cut inside its last sequence
    // error_len is nonzero here, so each pass drops at least one byte and the loop ends.
    s.remove_prefix(c.valid_up_to + c.error_len);
  }
}

}  // namespace quintaros::types
