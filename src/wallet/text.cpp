#include "wallet/text.h"

#include "types/hex_text.h"

namespace quintaros::wallet {

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::expected<SecretBytes, std::string> decode_hex_secret(std::string_view text) { return types::decode_hex_text(text); }

void wipe_string(std::string& s) noexcept {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace quintaros::wallet
