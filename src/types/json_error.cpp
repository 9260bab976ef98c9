#include "types/json_error.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "types/bytes.h"
#include "types/record.h"
#include "types/utf8.h"

namespace quintaros::types {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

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
      return {false, i, 1};
    }
    // The first continuation byte has the tighter range; the rest are 0x80..0xbf.
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return {false, i, 0};
      uint8_t x = b[i + k];
      bool good = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xbf);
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

std::string rust_float_display(double v) {
  if (v != v) return "NaN";
  if (v == __builtin_inf()) return "inf";
  if (v == -__builtin_inf()) return "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char ch : s.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // digits d0 d1 ... with the point after d0, scaled by 10^exp.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string float_value(double v) {
  std::string s = rust_float_display(v);
  if (s.find('.') == std::string::npos && s != "NaN" && s != "inf" && s != "-inf") s += ".0";
  return fmt::format("floating point `{}`", s);
}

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
  switch (expected.size()) {
    case 0: out += "there are no variants"; return out;
    case 1: out += fmt::format("expected `{}`", expected[0]); return out;
    case 2: out += fmt::format("expected either `{}` or `{}`", expected[0], expected[1]); return out;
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
