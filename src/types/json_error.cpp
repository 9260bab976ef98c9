/*
 * Puts JSON reading failures into one-line texts and checks byte strings for valid UTF-8.
 * check_utf8 finds the first bad sequence, and utf8_error_text turns its result into words. The
 * json_text helpers work in two steps: some describe the offending value, and others set such a
 * description beside what was expected.
 */
#include "types/json_error.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "types/bytes.h"
#include "types/record.h"
#include "types/utf8.h"

namespace quintaros::types {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// On failure the result gives the index where the bad sequence starts and its length. Length 0
// means the input ended inside a sequence that was good so far: e2 82 alone gives index 0, length
// 0, while e2 28 gives index 0, length 1.
Utf8Check check_utf8(ByteSpan b) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    // Four lead bytes narrow this range: e0 and f0 raise the lower bound to refuse overlong forms,
    // ed lowers the upper one to refuse surrogates, and f4 does so to stay within U+10FFFF.
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      // Reached by a continuation byte without a lead, by c0 and c1, which could only start
      // overlong forms, and by f5 and above.
      return {false, i, 1};
    }
    // The first continuation byte has the tighter range; the rest are 0x80..0xbf.
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return {false, i, 0};
      uint8_t x = b[i + k];
      bool good = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xbf);
      // k counts the lead and the continuation bytes accepted so far; the offending byte is not
      // included.
      if (!good) return {false, i, k};
    }
    i += need + 1;
  }
  return {true, n, 0};
}

std::string utf8_error_text(const Utf8Check& c) {
  if (c.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", c.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.error_len, c.valid_up_to);
}

namespace json_text {

std::string unsigned_value(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string signed_value(int64_t v) { return fmt::format("integer `{}`", v); }

// A float as the reader's messages show it: the shortest digits that read back as the
// same value, in plain decimal with a fractional part for 1e-5 <= |v| < 1e16, otherwise
// a mantissa with an exponent, as in 1e300 or 1.8446744073709552e19.
std::string message_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which therefore comes out as "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same value; the
  // code below only rearranges them.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string digits;
  for (char ch : s.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  const int length = static_cast<int>(digits.size());
  // atoi accepts the plus sign in an exponent such as "+02". For 1.5 the digits are "15", so kk =
  // 1 and k = -1.
  const int kk = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;                                           // v = digits * 10^k
  if (k >= 0 && kk <= 16) {
    // Whole numbers: 100 has digits "1", kk = 3 and k = 2, giving "100.0".
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: "15" with kk = 1 gives "1.5".
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 1e-5 has kk = -4, so four zeros precede the digit: "0.00001". With 1e-6, kk is -5 and the
    // exponent form is used.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // kk - 1 is the exponent for a single digit before the point, so 1e16, with kk = 17, prints as
    // "1e16".
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string float_value(double v) { return fmt::format("floating point `{}`", message_float(v)); }

std::string string_value(std::string_view s) {
  std::string out = "string ";
  DebugWriter w(out);
  w.write_string(s);
  return out;
}

std::string invalid_type(std::string_view u, std::string_view e) { return fmt::format("invalid type: {}, expected {}", u, e); }
std::string invalid_value(std::string_view u, std::string_view e) { return fmt::format("invalid value: {}, expected {}", u, e); }
std::string invalid_length(size_t n, std::string_view e) { return fmt::format("invalid length {}, expected {}", n, e); }
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  // Up to two names have wording of their own and return at once; three or more go on to the list.
  switch (expected.size()) {
    case 0: out += "there are no variants"; return out;
    case 1: out += fmt::format("expected `{}`", expected[0]); return out;
    case 2: out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]); return out;
    default: break;
  }
  out += "expected one of ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

}  // namespace json_text
}  // namespace quintaros::types
