#include "paths/unicode_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tarv::paths::unicode {
namespace {

TEST(Utf8, RefusesMalformedForms) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\u00e9 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong, three bytes
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(is_valid_utf8("ab\xC3"));            // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

TEST(Utf8, LossyConversionReplacesEachBadByteAndRoundTripsGoodText) {
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(to_utf8_lossy("\xC3("), "\uFFFD(");
  EXPECT_EQ(to_utf8_lossy("\u00e9\u20ac\U0001F600"), "\u00e9\u20ac\U0001F600");
  EXPECT_EQ(decode_lossy("\u20ac").size(), 1u);
}

// The lossy conversion and the validity check take ASCII eight bytes at a time; whatever
// the bytes and wherever a run ends, they agree with decoding one value at a time.
TEST(Utf8, LossyConversionAndValidityAgreeWithDecodingEachValue) {
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "abcdefgh", "\u00e9", "\u20ac", "\U0001F600", "\xFF", "\xC3",
                                           "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\x7f"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(testing::PrintToString(text));
    const std::u32string chars = decode_lossy(text);
    EXPECT_EQ(to_utf8_lossy(text), encode(chars));
    EXPECT_EQ(is_valid_utf8(text), std::find(chars.begin(), chars.end(), kReplacement) == chars.end());
  }
  // Bytes of every kind, as a binary file's are, after a well-formed start of any length.
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 20, 'a');
    text += "\u00e9";
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text.push_back(static_cast<char>(random()));
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(to_utf8_lossy(text), encode(decode_lossy(text)));
  }
}

TEST(Utf8, TrimTakesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(U"\u00a0\t x \u3000\r"), U"x");
  EXPECT_EQ(trim(U"  "), U"");
}

}  // namespace
}  // namespace tarv::paths::unicode
