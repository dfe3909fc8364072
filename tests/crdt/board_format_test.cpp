/*
 * Pins how board text, one JSON object per line, is split into keyed lines, rendered back in a
 * fixed order, and copied or recorded. Text goes through parse_lines, which gives the lines by key
 * and a count of skipped ones, and render_lines turns those lines back into text. The cases
 * compare exact strings, so a change of member order, number form or key form shows up here.
 * Revision notes and conflicts go out through to_json_text and back through their own parsers. The
 * author label is kept between calls, so the case that sets it blanks it again.
 */
#include "crdt/board_format.h"

#include <gtest/gtest.h>

namespace tarv::crdt::board {
namespace {

// The skipped count is dropped here, so a case that cares about bad lines calls parse_lines
// itself.
std::string render(std::string_view text) { return render_lines(parse_lines(text).lines); }

TEST(BoardFormat, LineKeysFollowTheLineType) {
  struct Case {
    std::string line;
    std::string key;
  };
  // A numeric page id is written out in the key, so 7 gives page:7, while an empty one counts as
  // no id. A shape's id is taken from inside its shape object, so a shape that is a string, or
  // whose id is null, falls back to the whole line behind "line:". That fallback keeps different
  // lines without a usable id under different keys.
  const std::vector<Case> cases = {
      {R"({"type":"document","v":1})", "document"},
      {R"({"type":"page","id":"p1"})", "page:p1"},
      {R"({"type":"page","id":7})", "page:7"},
      {R"({"type":"page","id":""})", R"(line:{"type":"page","id":""})"},
      {R"({"type":"page"})", R"(line:{"type":"page"})"},
      {R"({"type":"shape","shape":{"id":"s1"}})", "shape:s1"},
      {R"({"type":"shape","shape":"s1"})", R"(line:{"type":"shape","shape":"s1"})"},
      {R"({"type":"shape","shape":{"id":null}})", R"(line:{"type":"shape","shape":{"id":null}})"},
      {R"({"type":"other","id":"x"})", R"(line:{"type":"other","id":"x"})"},
      {R"({"id":"x"})", R"(line:{"id":"x"})"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_lines(c.line);
    // Has to stop the case on failure, because begin() of an empty result must not be dereferenced
    // below.
    ASSERT_EQ(parsed.lines.size(), 1u) << c.line;
    EXPECT_EQ(parsed.lines.begin()->first, c.key) << c.line;
  }
}

TEST(BoardFormat, BadLinesAreCountedAndBlankLinesAreNot) {
  // The two skipped lines are "not json", which does not parse, and [1,2], which parses but is no
  // object. The line of three spaces and the empty one add nothing to the count.
  auto parsed = parse_lines("not json\n[1,2]\n   \n\n{\"type\":\"document\"}\r\n");
  EXPECT_EQ(parsed.skipped, 2u);
  ASSERT_EQ(parsed.lines.size(), 1u);
  EXPECT_EQ(parsed.lines.at("document"), R"({"type":"document"})");  // without the CR
}

TEST(BoardFormat, RenderedLinesReadBackToTheSameLines) {
  // Several of these lines end in more than one CR. If only one were stripped, {}\r\r would be
  // kept as {}\r, written out, and read back as {}, so the line would change with each save.
  const std::vector<std::string> texts = {
      "{}\r\r",
      "{}\r\r\r\n{\"type\":\"page\",\"id\":\"p\"}\r\r\n\r",
      "{\"type\":\"document\"}\r\n{ }\r\n{}",
      "{\"type\":\"shape\",\"pageId\":\"p\",\"shape\":{\"id\":\"s\"}}\r\r\n{\"type\":\"page\",\"id\":\"p\"}",
      "{\"a\":1,\"a\":2}\n{\"a\":\"\r\"}\r",
  };
  for (const auto& text : texts) {
    const Lines once = parse_lines(text).lines;
    for (const auto& [key, line] : once) EXPECT_FALSE(line.ends_with('\r')) << key;
    const std::string rendered = render_lines(once);
    EXPECT_EQ(parse_lines(rendered).lines, once) << rendered;
    EXPECT_EQ(render_lines(parse_lines(rendered).lines), rendered);
  }
}

TEST(BoardFormat, ALineOfManyMembersReadsAsTheJsonReaderDoes) {
  // A repeated member keeps its first place and its last value; many members read in
  // linear time.
  std::string line = R"({"type":"page","id":"p","m":1,)";
  for (int i = 0; i < 20'000; ++i) line += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  line += R"("id":"q","m":2})";
  const auto parsed = parse_lines(line);
  ASSERT_EQ(parsed.lines.size(), 1u);
  EXPECT_EQ(parsed.lines.begin()->first, "page:q");
  // The member x stands there as 1 and then as 5, and a copy is moved by 20: 25.0 shows that the
  // last value counted, where 21.0 would mean the first.
  const auto copy = copy_shape_line(R"({"type":"shape","shape":{"id":"s","x":1,"x":5}})");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->second.find(R"("x":25.0)"), std::string::npos) << copy->second;
}

TEST(BoardFormat, ALineNestedTooDeepIsSkippedNotParsed) {
  // Deep enough to overflow any thread's stack in a recursive reader.
  const std::string deep = R"({"type":"shape","shape":{"id":"s","x":)" + std::string(300000, '[') +
                           std::string(300000, ']') + "}}";
  // The raw string begins with a line feed, which ends the deep line, so the document line after
  // it must still be read: one skipped, one kept.
  auto parsed = parse_lines(deep + R"(
{"type":"document"}
)");
  EXPECT_EQ(parsed.skipped, 1u);
  EXPECT_EQ(parsed.lines.size(), 1u);
  EXPECT_FALSE(copy_shape_line(deep));
  EXPECT_FALSE(parse_item_conflict("[" + std::string(300000, '[')));
  // Brackets inside strings do not count.
  auto quoted = parse_lines(R"({"type":"page","id":"p","title":")" + std::string(1000, '[') + R"("})");
  EXPECT_EQ(quoted.lines.count("page:p"), 1u);
}

TEST(BoardFormat, RendersDocumentThenPagesByOrderEachWithItsShapes) {
  const std::string text =
      "{\"type\":\"shape\",\"pageId\":\"b\",\"shape\":{\"id\":\"s2\",\"order\":2}}\n"
      "{\"type\":\"page\",\"id\":\"b\",\"order\":2}\n"
      "{\"type\":\"page\",\"id\":\"none\"}\n"
      "{\"type\":\"shape\",\"pageId\":\"b\",\"shape\":{\"id\":\"s1\",\"order\":10}}\n"
      "{\"type\":\"page\",\"id\":\"a\",\"order\":1.5}\n"
      "{\"type\":\"shape\",\"pageId\":\"gone\",\"shape\":{\"id\":\"orphan\"}}\n"
      "{\"type\":\"weird\"}\n"
      "{\"type\":\"document\"}\n";
  // Orders compare as numbers: page 1.5 comes before 2, and shape 2 before 10, which text order
  // would turn round. The page without an order follows the ordered ones, then comes the line of
  // unknown type, and last the shape whose page "gone" is not in the text. No line feed follows
  // the last line.
  EXPECT_EQ(render(text),
            "{\"type\":\"document\"}\n"
            "{\"type\":\"page\",\"id\":\"a\",\"order\":1.5}\n"
            "{\"type\":\"page\",\"id\":\"b\",\"order\":2}\n"
            "{\"type\":\"shape\",\"pageId\":\"b\",\"shape\":{\"id\":\"s2\",\"order\":2}}\n"
            "{\"type\":\"shape\",\"pageId\":\"b\",\"shape\":{\"id\":\"s1\",\"order\":10}}\n"
            "{\"type\":\"page\",\"id\":\"none\"}\n"
            "{\"type\":\"weird\"}\n"
            "{\"type\":\"shape\",\"pageId\":\"gone\",\"shape\":{\"id\":\"orphan\"}}");
}

TEST(BoardFormat, EqualOrdersFallBackToIdAndNoLinesRenderEmpty) {
  // Both orders are 1, so the id decides and y comes before z although z was read first.
  EXPECT_EQ(render("{\"type\":\"page\",\"id\":\"z\",\"order\":1}\n{\"type\":\"page\",\"id\":\"y\",\"order\":1}\n"),
            "{\"type\":\"page\",\"id\":\"y\",\"order\":1}\n{\"type\":\"page\",\"id\":\"z\",\"order\":1}");
  EXPECT_EQ(render(""), "");
}

TEST(BoardFormat, RecordsRoundTripInCompactForm) {
  RevNote note{std::nullopt, line_hash("x"), Rev{"laptop", 42}};
  EXPECT_EQ(to_json_text(note),
            "{\"replaced\":null,\"hash\":\"" + line_hash("x") + "\",\"device\":\"laptop\",\"at\":42}");
  auto back = parse_rev_note(to_json_text(note));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash, note.hash);
  EXPECT_FALSE(back->replaced);

  ItemConflict conflict{"shape:a", Version{"new", Rev{"b", 2}}, Version{std::nullopt, Rev{"a", 1}}};
  EXPECT_EQ(to_json_text(conflict),
            R"({"key":"shape:a","kept":{"line":"new","device":"b","at":2},"lost":{"line":null,"device":"a","at":1}})");
  EXPECT_EQ(parse_item_conflict(to_json_text(conflict)), conflict);
  // The array form is read by position as key, kept, lost. Its lost version has no line member at
  // all, which must read the same as a null line.
  EXPECT_EQ(parse_item_conflict(R"(["shape:a",{"line":"new","device":"b","at":2},{"device":"a","at":1}])"),
            conflict);
  // A missing line is accepted, as the array form above shows, so it is the missing "at" of the
  // kept version that gets this one refused.
  EXPECT_FALSE(parse_item_conflict(R"({"key":"k","kept":{"device":"b"},"lost":{"device":"a","at":1}})"));
  EXPECT_FALSE(parse_item_conflict("nope"));
  EXPECT_EQ(line_hash("x").size(), 16u);
}

TEST(BoardFormat, CopyOfAShapeGetsANewIdAndMoves) {
  const std::string line = R"({"type":"shape","shape":{"id":"a","x":1,"y":2,"w":"big"}})";
  auto copy = copy_shape_line(line);
  ASSERT_TRUE(copy);
  // The new id is made from the old id and the first six characters of the line's hash, with
  // nothing random in it, so copying the same line again gives the same key and text.
  const std::string id = "a-copy-" + line_hash(line).substr(0, 6);
  EXPECT_EQ(copy->first, "shape:" + id);
  // Both coordinates move by 20 and come out as floating point, 1 as 21.0 and 2 as 22.0, while the
  // text value of w stays as it is. Members are written in name order, so shape now stands before
  // type.
  EXPECT_EQ(copy->second, R"({"shape":{"id":")" + id + R"(","w":"big","x":21.0,"y":22.0},"type":"shape"})");
  EXPECT_EQ(copy_shape_line(line), copy);
  EXPECT_FALSE(copy_shape_line(R"({"type":"page","id":"a"})"));
}

TEST(BoardFormat, BoardPathsAreTheTwoExtensionsInAnyCase) {
  EXPECT_TRUE(is_board_path("/s/plan.yxwb"));
  EXPECT_TRUE(is_board_path("/s/PLAN.YXWB"));
  EXPECT_TRUE(is_board_path("notes.yxdc"));
  EXPECT_FALSE(is_board_path("/s/plan.yxwbx"));
  // Without a dot, yxwb is the file's name and not its extension.
  EXPECT_FALSE(is_board_path("/s/yxwb"));
}

TEST(BoardFormat, AuthorLabelFallsBackToTheHostNameWhenBlank) {
  set_author_label("  ");
  EXPECT_EQ(current_author(), device_display_name());
  // Only a label that is blank as a whole is replaced; the leading space of a label with other
  // text is kept.
  set_author_label(" Ann's laptop");
  EXPECT_EQ(current_author(), " Ann's laptop");
  // Blanks the label so that later cases in this process see the host name again.
  set_author_label("");
}

}  // namespace
}  // namespace tarv::crdt::board
