#include "types/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quintaros {
namespace {

TEST(TrimWhiteSpace, StripsUnicodeWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00A0seed\u2029\u0085", "seed"},
      {" a b ", "a b"},
      {"a\u2003b", "a\u2003b"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not white space
      {"\u00E9 ", "\u00E9"},
      {"\u4E00\u3000", "\u4E00"},
      {"\U0001F600\t", "\U0001F600"},
      // Malformed bytes end the trim instead of being read past.
      {std::string(" \x80 "), std::string("\x80")},
      {std::string(" \xE3\x80"), std::string("\xE3\x80")},
      {std::string("\x80\x80\x80\x80 "), std::string("\x80\x80\x80\x80")},
      {std::string("\xC2"), std::string("\xC2")},
      {std::string("x\xC0\xA0"), std::string("x\xC0\xA0")},  // overlong space stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(types::trim_white_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace quintaros
