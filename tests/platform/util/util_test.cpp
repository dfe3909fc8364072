#include <gtest/gtest.h>

#include <set>

#include "platform/util/control_text.h"
#include "platform/util/hex.h"
#include "platform/util/random.h"
#include "platform/util/time.h"

namespace tarv {
namespace {

TEST(Hex, RoundTripsAndRefusesBadText) {
  std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(*from_hex("007FABff"), bytes);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(EscapeControls, WritesEveryControlCharacterAsAnEscapeAndLeavesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain/na me.md", "plain/na me.md"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac"},  // not controls
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u009b31m \\u0085"},
      {"\x1b[31mred\x1b[0m (unverified)", "\\x1b[31mred\\x1b[0m (unverified)"},
      {"x\n2026-01-01T00:00:00Z info [SYNC] accept_loop: PIN accepted for y",
       "x\\n2026-01-01T00:00:00Z info [SYNC] accept_loop: PIN accepted for y"},
      {"\xc2\xa0 \xf4\x8f\xbf\xbf", "\xc2\xa0 \xf4\x8f\xbf\xbf"},  // a no-break space and U+10FFFF pass
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// A byte that is not part of well-formed UTF-8 is written as an escape too: a terminal
// that reads 8-bit controls takes a lone 0x9b for CSI, and an overlong form can spell a
// C0 or C1 control that a check of the well-formed forms would miss.
TEST(EscapeControls, WritesEveryByteOutsideWellFormedUtf8AsAnEscape) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\x9b" "2J stray", "\\x9b2J stray"},
      {"cut \xc2", "cut \\xc2"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\x9b \xe0\x82\x9b", "overlong \\xc0\\x9b \\xe0\\x82\\x9b"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"caf\xc3\xa9\xc3", "caf\xc3\xa9\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// A message the program wrote over several lines keeps them; nothing else gets through.
TEST(EscapeControls, KeepsLineBreaksOnlyWhenAsked) {
  const std::string text = "Connecting. Then type:\n  pin \x1b[2Jx accept\r\n";
  EXPECT_EQ(escape_controls(text, LineBreaks::Keep), "Connecting. Then type:\n  pin \\x1b[2Jx accept\\r\n");
  EXPECT_EQ(escape_controls(text), "Connecting. Then type:\\n  pin \\x1b[2Jx accept\\r\\n");
}

TEST(Uuid, IsVersion4HyphenatedLowercaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = uuid_v4();
    ASSERT_TRUE(is_hyphenated_lowercase_uuid(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(is_hyphenated_lowercase_uuid("3F2B8C1E-9D4A-4E2F-B1C3-0A9E8D7C6B5A"));
  EXPECT_FALSE(is_hyphenated_lowercase_uuid("../../etc/passwd"));
}

TEST(Time, UtcTimestampText) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1700000000), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace tarv
