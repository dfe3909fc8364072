/*
 * Checks that a CR LF pair turns into LF while a CR elsewhere survives, first through the one-shot
 * crlf_to_lf, then through the streaming CrLfToLf, whose output must not depend on how the input
 * is cut.
 */
#include "platform/util/crlf.h"

#include <gtest/gtest.h>

namespace tarv {
namespace {

TEST(CrLf, PairsReadAsLfWholeAndAcrossEveryChunkBoundary) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r", "\r"},          // a lone CR stays, also at the very end
      {"a\rb", "a\rb"},
      {"\r\r\n", "\r\n"},    // only the CR right before the LF goes
      {"\r\n\r\n", "\n\n"},
      {"\n\r", "\n\r"},
      {"x\r\ny\rz\r", "x\ny\rz\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crlf_to_lf(c.text), c.expected) << testing::PrintToString(std::string(c.text));
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      // The cuts may coincide or lie at either end, so empty pieces are fed too.
      for (std::size_t second = cut; second <= c.text.size(); ++second) {
        std::string out;
        auto append = [&out](std::string_view piece) { out += piece; };
        CrLfToLf rule;
        rule.feed(c.text.substr(0, cut), append);
        rule.feed(c.text.substr(cut, second - cut), append);
        rule.feed(c.text.substr(second), append);
        // A CR that ends the input can only be let out here, once no LF can follow.
        rule.finish(append);
        EXPECT_EQ(out, c.expected) << "cuts at " << cut << " and " << second;
      }
    }
  }
}

}  // namespace
}  // namespace tarv
