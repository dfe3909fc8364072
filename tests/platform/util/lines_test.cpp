/*
 * Splits each text under both TrailingCr rules, which part only over a CR that ends the text with
 * no newline after it: the last line is then "b\r" or "b".
 */
#include "platform/util/lines.h"

#include <gtest/gtest.h>

namespace tarv {
namespace {

TEST(SplitLines, BreaksAndCarriageReturnsByTheCallersRule) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    V before_newline_only, always;
  };
  // A final newline ends its line and opens no empty one.
  for (const Case& c : {
           Case{"", V{}, V{}},
           Case{"a", V{"a"}, V{"a"}},
           Case{"a\n", V{"a"}, V{"a"}},
           Case{"a\r\nb\r", V{"a", "b\r"}, V{"a", "b"}},
           Case{"\n\nx", V{"", "", "x"}, V{"", "", "x"}},
           Case{"a\r\r\n", V{"a\r"}, V{"a\r"}},
       }) {
    EXPECT_EQ(split_lines(c.text, TrailingCr::BeforeNewlineOnly), c.before_newline_only) << c.text;
    EXPECT_EQ(split_lines(c.text, TrailingCr::Always), c.always) << c.text;
  }
}

}  // namespace
}  // namespace tarv
