#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/utf8.h"
#include "wallet/text.h"

namespace quintaros::wallet {
namespace {

// The reply check passes ASCII a word at a time; every verdict must be the strict one's.
TEST(Utf8Fast, AgreesWithTheStrictCheck) {
  const std::vector<std::string> texts = {
      "",
      "plain ascii, longer than one word of eight",
      "\u00e9",
      std::string(13, 'a') + "\u20ac" + std::string(9, 'b') + "\U0001F600",
      std::string(8, 'a') + "\xc3",               // cut inside a sequence
      std::string(16, 'a') + "\xc0\xaf",          // overlong
      "\xed\xa0\x80" + std::string(8, 'z'),       // surrogate
      std::string(7, 'a') + "\xf4\x90\x80\x80",   // above U+10FFFF
      std::string(8, 'a') + "\x80" + std::string(8, 'a'),
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(is_valid_utf8_fast(t), types::is_valid_utf8(t));
  }
  EXPECT_TRUE(is_valid_utf8_fast(texts[3]));
  EXPECT_FALSE(is_valid_utf8_fast(texts[5]));
}

}  // namespace
}  // namespace quintaros::wallet
