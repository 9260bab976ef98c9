// Quoted strings and U+FFFD replacement, against the generic value's own writer, which
// the files and reports were written with before.
#include "types/json_string.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace quintaros::types {
namespace {

std::string replacing_dump(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(ReplaceInvalidUtf8, EachMaximalSubpartBecomesOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x28\xa1", "\uFFFD(\uFFFD"},           // the byte that breaks a sequence is read again
      {"\xf0\x9f\x98", "\uFFFD"},                  // cut inside its last character
      {"x\xf0\x9f\x98", "x\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate is no character
      {"\xc0\xaf", "\uFFFD\uFFFD"},                // nor is an overlong form
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82\xac\xe2\x82", "\u20ac\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out);
  }
}

// Every string of up to two bytes, and every one of three and four bytes drawn from the
// bytes where the rules of UTF-8 change: quoted after replacement, each reads as the
// replacing writer wrote it.
TEST(ReplaceInvalidUtf8, QuotedItMatchesTheReplacingWriterOnEveryShortString) {
  auto check = [](const std::string& s) {
    const std::string ours = json_quote(replace_invalid_utf8(s));
    if (ours != replacing_dump(s)) ADD_FAILURE() << "differs for " << testing::PrintToString(s) << ": " << ours;
  };
  check("");
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  constexpr std::array<unsigned char, 24> kEdges = {0x00, 0x1f, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f,
                                                    0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                                    0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (unsigned char a : kEdges)
    for (unsigned char b : kEdges)
      for (unsigned char c : kEdges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check(three);
        for (unsigned char d : kEdges) check(three + static_cast<char>(d));
      }
}

TEST(JsonQuote, EscapesAsTheGenericWriterDoes) {
  for (const std::string& s : {std::string(""), std::string("plain"), std::string("q\"b\\s/"),
                              std::string("\b\f\n\r\t\x01\x1f\x7f"), std::string("nul\0in", 6),
                              std::string("\u00e9\u2028\U0001F600")}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(json_quote(s), nlohmann::json(s).dump());
  }
}

}  // namespace
}  // namespace quintaros::types
