/*
 * Copies text one UTF-8 sequence at a time, replacing what is unfit, and cuts last, since a
 * three-byte replacement can lengthen the text.
 */
#include "p2p/peer_text.h"

#include <algorithm>

#include "types/utf8.h"

namespace quintaros::p2p {

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped: cutting "a\xc3\xa9" at 2 finds 0xa9, steps back to 0xc3
  // and keeps "a".
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that crosses the cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

std::string clean_peer_text(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  std::string out;
  // The loop appends at most four bytes after its last size check, hence the extra room.
  out.reserve(std::min(text.size(), max_bytes + 4));
  size_t i = 0;
  while (i < text.size() && out.size() <= max_bytes) {
    size_t n = types::utf8_sequence_length(text.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    auto c0 = static_cast<unsigned char>(text[i]);
    auto c1 = n == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
    bool control = (n == 1 && (c0 < 0x20 || c0 == 0x7f)) || (n == 2 && c0 == 0xc2 && c1 < 0xa0);
    if (control) out += kReplacement;
    else out.append(text.substr(i, n));
    i += n;
  }
  return std::string(cut_at_char_boundary(out, max_bytes));
}

}  // namespace quintaros::p2p
