/*
 * Checks the JSON layer from text to typed values and back. The strict parser must refuse repeated
 * keys and trailing text, while the lenient one accepts the repeats. The getters and enum_tag then
 * work on parsed values and report problems as exact messages, so a change of wording fails here.
 * The writers are compared character by character, which also fixes member order.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace tarv::json {
namespace {

TEST(JsonStrict, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
  auto nested = parse_strict(R"({"a":{"b":1,"b":1}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `b`");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
}

TEST(JsonStrict, LargeObjectsKeepTheirOrderAndAnyRepeatedKey) {
  // Many members: built by appending, repeated keys found by hash.
  constexpr int kMembers = 20'000;
  // Each generated member ends in a comma, so extra must hold at least one member; with an empty
  // string the text would end in ",}" and not parse.
  auto object = [&](const std::string& extra) {
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += extra + "}";
    return text;
  };
  // The inner "k0" keys repeat a name of the outer object but belong to other objects, so they are
  // no duplicates.
  const auto parsed = parse_strict(object(R"("last":{"k0":[{"k0":null}]})"));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), kMembers + 1u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k19999"], 19999);
  EXPECT_EQ(std::prev(parsed->end()).key(), "last");
  EXPECT_EQ((*parsed)["last"]["k0"][0]["k0"], nullptr);
  const auto repeated = parse_strict(object(R"("k10000":1)"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `k10000`");
  // The lenient reader keeps the first place and the last value, at any depth.
  const auto lenient = parse_lenient(object(R"("k10000":"again","n":{"a":1,"b":2,"a":[3]})"));
  ASSERT_TRUE(lenient) << lenient.error();
  // The repeated "k10000" adds no member and "n" adds one, which gives 20001.
  EXPECT_EQ(lenient->size(), kMembers + 1u);
  EXPECT_EQ((*lenient)["k10000"], "again");
  EXPECT_EQ(to_compact((*lenient)["n"]), R"({"a":[3],"b":2})");
  // Lenient applies to repeated keys only; text after the value is still an error.
  EXPECT_FALSE(parse_lenient("{\"a\":1} x"));
}

TEST(JsonStrict, ReadsEveryKindOfValueAndReportsSyntaxErrors) {
  const auto v = parse_strict(R"( [null, true, false, -3, 18446744073709551615, 1.5, "é\u00e9", {}, []] )");
  ASSERT_TRUE(v) << v.error();
  // 18446744073709551615 is the largest 64-bit unsigned value and does not fit a signed one, so it
  // must stay unsigned to print unchanged. The literal and the escaped é both come out as plain
  // UTF-8.
  EXPECT_EQ(to_compact(*v), R"([null,true,false,-3,18446744073709551615,1.5,"éé",{},[]])");
  EXPECT_TRUE((*v)[3].is_number_integer());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  // Covers a missing value, a trailing comma, a missing colon, a byte that is never valid in
  // UTF-8, input that ends early and a cut-off word.
  for (const char* bad : {"{\"a\":}", "[1,]", "{\"a\" 1}", "\"\xff\"", "[[[", "nul"}) {
    const auto r = parse_strict(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

TEST(JsonStrict, RefusesTrailingTextButNotWhiteSpace) {
  EXPECT_TRUE(parse_strict("{\"a\":1}  \n"));
  EXPECT_FALSE(parse_strict("{\"a\":1} x"));
  EXPECT_FALSE(parse_strict("{\"a\":1}{}"));
  EXPECT_FALSE(parse_strict(""));
}

TEST(JsonStrict, TypedGettersReportMissingAndWrongTypes) {
  auto doc = *parse_strict(R"({"s":"x","n":-1,"u":5,"b":true,"z":null,"l":["a",1]})");
  EXPECT_EQ(*get_string(doc, "s"), "x");
  EXPECT_EQ(get_string(doc, "q").error(), "missing field `q`");
  EXPECT_EQ(get_string(doc, "z").error(), "invalid type: null, expected a string for field `z`");
  EXPECT_FALSE(get_u64(doc, "n"));
  Json built;
  built["v"] = 7;  // a signed literal: number_integer in memory
  EXPECT_EQ(*get_u64(built, "v"), 7u);
  EXPECT_EQ(*get_i64(doc, "n"), -1);
  EXPECT_EQ(*get_u32(doc, "u"), 5u);
  EXPECT_FALSE(get_bool(doc, "s"));
  // One element that is not a string, here the 1, refuses the whole list.
  EXPECT_FALSE(get_string_list(doc, "l"));
  // The star opens the result, so this is a success holding no string. An absent field is allowed,
  // whereas a null one, on the next line, is an error.
  EXPECT_FALSE(*get_optional_string(doc, "absent"));
  EXPECT_FALSE(get_optional_string(doc, "z"));
}

// An externally tagged enum value: a bare name, or a map of one key to its content; the
// words for anything else are those a peer on the control socket reads.
TEST(JsonStrict, EnumTagsAreANameOrAMapOfOneKey) {
  const struct {
    const char* text;
    const char* name;     // none: refused
    const char* content;  // the content as compact text; none: a bare name
    const char* error;
  } cases[] = {
      {R"("Ping")", "Ping", nullptr, ""},
      {R"({"Command":{"a":1}})", "Command", R"({"a":1})", ""},
      {R"({"Shutdown":null})", "Shutdown", "null", ""},
      {R"({})", nullptr, nullptr, "invalid length 0, expected map with a single key"},
      {R"({"A":1,"B":2})", nullptr, nullptr, "invalid length 2, expected map with a single key"},
      {R"(7)", nullptr, nullptr, "invalid type: integer, expected enum IpcMessage"},
      {R"(["Ping"])", nullptr, nullptr, "invalid type: sequence, expected enum IpcMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_strict(c.text);
    ASSERT_TRUE(v);
    const auto tag = enum_tag(*v, "IpcMessage");
    if (!c.name) {
      ASSERT_FALSE(tag);
      EXPECT_EQ(tag.error(), c.error);
      continue;
    }
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(tag->name, c.name);
    // A null pointer means a bare name without content. {"Shutdown":null} differs: its pointer is
    // set and leads to a JSON null.
    if (!c.content) {
      EXPECT_EQ(tag->content, nullptr);
    } else {
      ASSERT_NE(tag->content, nullptr);
      EXPECT_EQ(to_compact(*tag->content), c.content);
    }
  }
}

// "zeta" is added before "alpha" so that a writer sorting its keys would fail.
TEST(JsonWrite, PrettyHasTwoSpaceIndentKeepsOrderAndNoFinalNewline) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = Json::array({"é", 2});
  EXPECT_EQ(to_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"é\",\n    2\n  ]\n}");
  EXPECT_EQ(to_compact(j), R"({"zeta":1,"alpha":["é",2]})");
}

}  // namespace
}  // namespace tarv::json
