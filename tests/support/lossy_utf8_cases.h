// Ill-formed UTF-8 and the text each reads as when every maximal ill-formed subpart
// becomes one U+FFFD, for the readers that replace instead of refusing: a memo, an RPC
// request line. No case holds a zero byte, a quote, a backslash or a control byte, so
// each fits unchanged inside a JSON string or a zero-padded field.
#pragma once

#include <string>
#include <vector>

namespace quintaros::testing {

struct LossyUtf8Case {
  std::string name;
  std::string in;
  std::string out;
};

inline const std::vector<LossyUtf8Case>& lossy_utf8_cases() {
  static const std::string r = "\xEF\xBF\xBD";
  static const std::vector<LossyUtf8Case> cases = {
      // The example of the Unicode standard, section 3.9 (Table 3-8).
      {"unicode example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"one bad byte", "a\xFF" "b", "a" + r + "b"},
      {"lone continuation bytes", "\x80\xBF" "x", r + r + "x"},
      {"broken by an ASCII byte, which is read again", "\xE2(\xA1", r + "(" + r},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"three-byte cut at the end", "\xE2\x82", r},
      {"four-byte cut at the end", "\xF0\x9F\x98", r},
      {"F5 is never a lead", "\xF5\x80", r + r},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  return cases;
}

}  // namespace quintaros::testing
