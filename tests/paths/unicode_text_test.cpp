#include "paths/unicode_text.h"

#include <gtest/gtest.h>

namespace tarv::unicode {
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

TEST(Utf8, TrimTakesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(U"\u00a0\t x \u3000\r"), U"x");
  EXPECT_EQ(trim(U"  "), U"");
}

}  // namespace
}  // namespace tarv::unicode
