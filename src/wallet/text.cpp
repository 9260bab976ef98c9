/*
 * Counts, wipes and validates wallet text, leaving hex decoding and the judging of single UTF-8
 * sequences to the types helpers.
 */
#include "wallet/text.h"

#include <cstdint>
#include <cstring>

#include "types/hex_text.h"
#include "types/utf8.h"

namespace quintaros::wallet {

size_t count_chars(std::string_view s) {
  size_t n = 0;
  // Continuation bytes (10xxxxxx) add nothing, so C3 A9 counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::expected<types::SecretBytes, std::string> decode_hex_secret(std::string_view text) { return types::decode_hex_text(text); }

void wipe_string(std::string& s) noexcept {
  types::secure_wipe(s.data(), s.capacity());
  s.clear();
}

bool is_valid_utf8_fast(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // Some byte here is not ASCII; the bytewise loop below finds which.
      if (word & 0x8080808080808080ull) break;
    }
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == n) return true;
    const size_t len = types::utf8_sequence_length(text.substr(i));
    // Zero means malformed; any other length moves i on, so the loop ends.
    if (len == 0) return false;
    i += len;
  }
}

}  // namespace quintaros::wallet
