/*
 * Runs decode_hex_text over a table of texts and compares either the decoded bytes, written back
 * through to_hex, or the exact error message.
 */
#include "types/hex_text.h"

#include <gtest/gtest.h>

#include <string>

#include "types/bytes.h"

namespace quintaros::types {
namespace {

TEST(HexText, DecodesEitherCaseAndNamesTheFirstBadCharacter) {
  struct Case {
    std::string text;
    // Lower case, because to_hex writes the comparison text: 00ffAb comes back as 00ffab.
    std::string bytes_hex;  // when it decodes
    std::string error;      // else
  };
  const Case cases[] = {
      {"", "", ""},
      {"00ffAb", "00ffab", ""},
      {"abc", "", "Odd number of digits"},
      {"zz0", "", "Odd number of digits"},  // the length is checked first
      {"0g", "", "Invalid character 'g' at position 1"},
      {"00 1", "", "Invalid character ' ' at position 2"},
      {"\n0", "", "Invalid character '\\n' at position 0"},
      {"0\x7f", "", "Invalid character '\\u{7f}' at position 1"},
      {"'0", "", "Invalid character '\\'' at position 0"},
      {"00\xc3\xa9", "", "Invalid character '\xc3\xa9' at position 2"},
      {"0\xc3", "", "Invalid character '\\u{c3}' at position 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_hex_text(c.text);
    // An empty error selects the success branch, so the first row, with all three strings empty,
    // expects empty text to decode to no bytes.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(to_hex(r->span()), c.bytes_hex);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quintaros::types
