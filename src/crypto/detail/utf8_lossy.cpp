#include "crypto/detail/utf8_lossy.h"

namespace quintaros::crypto::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  size_t length;          // 0: not a lead byte
  uint8_t second_lo, second_hi;  // the second byte's range excludes overlongs and surrogates
};

Lead lead_of(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(types::ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    // Length of the well-formed prefix starting at i; a sequence cut short or broken
    // by an unexpected byte is replaced as a whole, and decoding resumes at that byte.
    size_t good = lead.length == 0 ? 0 : 1;
    if (good == 1 && i + 1 < bytes.size() && bytes[i + 1] >= lead.second_lo && bytes[i + 1] <= lead.second_hi) {
      good = 2;
      while (good < lead.length && i + good < bytes.size() && (bytes[i + good] & 0xC0) == 0x80) ++good;
    }
    if (lead.length != 0 && good == lead.length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), good);
    } else {
      out.append(kReplacement);
      if (good == 0) good = 1;
    }
    i += good;
  }
  return out;
}

}  // namespace quintaros::crypto::detail
