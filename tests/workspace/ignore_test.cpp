/*
 * Checks the ignore rules of a space: how lines of text become rules, how the `.tarvignore` file
 * in a folder is loaded, and which paths the rules then cover. IgnoreRules::parse keeps the order
 * of the lines, which matters because a later matching rule overrides an earlier one.
 * IgnoreRules::load gives an empty set when the file is missing or unusable, so a caller gets
 * rules and no error. wildcard_match, the pattern comparison, is tested by itself at the end.
 */
#include "workspace/ignore.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tarv::workspace {
namespace {

using test::TempDir;
using test::write_file;

// The three flags are negated, folders only, and contains a slash. Spaces around `*.tmp` go, `!!a`
// loses just one `!`, and `a#b` keeps its `#` because that is not at the start. Lines such as `!`,
// `/`, `!/` and `//` leave no pattern and so give no rule.
TEST(IgnoreRulesParse, LinesBecomeRules) {
  const auto rules = IgnoreRules::parse(
      "# comment\n\n  *.tmp  \n!keep.log\nbuild/\n/docs/\n!!a\na#b\n!\n/\n!/\n//\n   \n\t# x\n");
  const std::vector<IgnoreRule> expected = {
      {"*.tmp", false, false, false}, {"keep.log", true, false, false},
      {"build", false, true, false},  {"docs", false, true, true},
      {"!a", true, false, false},     {"a#b", false, false, false},
  };
  EXPECT_EQ(rules.rules(), expected);
}

TEST(IgnoreRulesParse, CrLfAndLfGiveTheSameRules) {
  const auto lf = IgnoreRules::parse("*.log\n/build\nx/y/\n");
  const auto crlf = IgnoreRules::parse("*.log\r\n/build\r\nx/y/\r\n");
  // The last line ends in a CR with no LF. Unless the CR is dropped first, the line does not end
  // in `/` and would not become a folder rule.
  const auto last_line_cr = IgnoreRules::parse("*.log\r\n/build\r\nx/y/\r");
  EXPECT_EQ(lf.rules(), crlf.rules());
  EXPECT_EQ(lf.rules(), last_line_cr.rules());
  ASSERT_EQ(lf.rules().size(), 3u);
  EXPECT_TRUE(lf.rules()[1].contains_slash);  // a leading "/" counts as a slash
  EXPECT_EQ(lf.rules()[1].pattern, "build");
}

TEST(IgnoreRulesLoad, MissingEmptyCommentOnlyOrNonUtf8FilesIgnoreNothing) {
  TempDir dir;
  EXPECT_TRUE(IgnoreRules::load(dir.path()).empty());
  std::filesystem::create_directory(dir.path() / ".tarvignore");  // a folder of that name, not a file
  EXPECT_TRUE(IgnoreRules::load(dir.path()).empty());
  // The folder has to go before a file of the same name can be written.
  std::filesystem::remove(dir.path() / ".tarvignore");
  write_file(dir.path() / ".tarvignore", "");
  EXPECT_TRUE(IgnoreRules::load(dir.path()).empty());
  write_file(dir.path() / ".tarvignore", "# only\n\n   \n");
  EXPECT_TRUE(IgnoreRules::load(dir.path()).empty());
  // Bytes that are not UTF-8 discard the whole file, including the good `*.log` line before them.
  write_file(dir.path() / ".tarvignore", "*.log\n\xFF\xFE\n");
  EXPECT_TRUE(IgnoreRules::load(dir.path()).empty());
  // Shows that load does read this path; without it, the empty results above would also pass for a
  // wrong file name.
  write_file(dir.path() / ".tarvignore", "*.log\n");
  EXPECT_TRUE(IgnoreRules::load(dir.path()).is_ignored("a.log", false));
}

TEST(IgnoreRulesLoad, ReadsAfreshEveryTime) {
  TempDir dir;
  write_file(dir.path() / ".tarvignore", "*.log\n");
  EXPECT_TRUE(IgnoreRules::load(dir.path()).is_ignored("a.log", false));
  // Both texts are six bytes long, so remembering the rules by file size alone would fail here.
  write_file(dir.path() / ".tarvignore", "*.tmp\n");
  EXPECT_FALSE(IgnoreRules::load(dir.path()).is_ignored("a.log", false));
}

struct Verdict {
  const char* path;
  bool is_dir;
  bool ignored;
};

struct RuleCase {
  const char* rules;
  std::vector<Verdict> verdicts;
};

TEST(IgnoreRulesIsIgnored, Table) {
  const std::vector<RuleCase> cases = {
      {"*.log",
       {{"a.log", false, true},
        {"logs/x/b.log", false, true},
        {"c.log/readme.txt", false, true},
        {"a.txt", false, false}}},
      {"build/",
       {{"build", true, true},
        {"build/out.o", false, true},
        {"src/build/x", false, true},
        {"build", false, false},
        {"src/build", false, false}}},
      {"/build", {{"build", false, true}, {"build/x", false, true}, {"src/build", false, false}}},
      {"/docs/",
       {{"docs", true, true}, {"docs/a.txt", false, true}, {"docs", false, false}}},
      {"docs/*.md", {{"docs/a.md", false, true}, {"docs/sub/b.md", false, true}}},
      {"/*.log", {{"a.log", false, true}, {"x/a.log", false, true}}},
      {"*.log\n!keep.log", {{"keep.log", false, false}, {"other.log", false, true}}},
      {"!keep.log\n*.log", {{"keep.log", false, true}}},
      {"?.txt", {{"a.txt", false, true}, {".txt", false, false}, {"ab.txt", false, false}}},
      {"Build", {{"build", false, false}, {"Build", false, true}}},
      {"*\n!a", {{"", false, false}, {"/", true, false}, {"//", false, false}}},
      {"a/b", {{"/a/b", false, true}, {"a/b/c", false, true}, {"a//b", false, false}}},
      {"src/\n!src/keep/", {{"src/x", false, true}, {"src/keep", true, false},
                            {"src/keep/y", false, false}}},
      {"\u00e9?", {{"\u00e9\u00e8", false, true}, {"\u00e9ab", false, false}}},
      {"a*b", {{"a*b", false, true}, {"axxb", false, true}, {"axx", false, false}}},
  };
  for (const auto& c : cases) {
    const auto rules = IgnoreRules::parse(c.rules);
    for (const auto& v : c.verdicts)
      EXPECT_EQ(rules.is_ignored(v.path, v.is_dir), v.ignored)
          << "rules '" << c.rules << "' path '" << v.path << "' is_dir " << v.is_dir;
  }
}

TEST(IgnoreRulesIsIgnored, NoRulesIgnoreNothing) {
  EXPECT_FALSE(IgnoreRules().is_ignored("a", false));
}

// The pattern must use up the whole text, so `*.log` fails on `x.log.1`. A star may stand for
// nothing, which lets `a**b` match `ab`. Brackets and backslashes are ordinary characters, and
// both wildcards accept `/`.
TEST(WildcardMatch, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},        {"*", "a/b", true},     {"?", "/", true},
      {"?", "", false},       {"a**b", "ab", true},   {"*a", "bba", true},
      {"*a", "bab", false},   {"[ab]", "a", false},   {"[ab]", "[ab]", true},
      {"a\\b", "a\\b", true}, {"*.log", "x.log.1", false},
      {"a*b*c", "axxbyyc", true}, {"", "", true},     {"", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

}  // namespace
}  // namespace tarv::workspace
