#include "platform/diff/myers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarv::diff {
namespace {

std::vector<std::uint32_t> tokens(std::string_view s) { return {s.begin(), s.end()}; }

// Replays a script on `from`, taking inserted tokens from `to`, and checks it is well formed.
std::vector<std::uint32_t> replay(const std::vector<EditRun>& script, const std::vector<std::uint32_t>& from,
                                  const std::vector<std::uint32_t>& to) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0, j = 0;
  for (const EditRun& run : script) {
    EXPECT_GT(run.count, 0u);
    switch (run.kind) {
      case EditKind::Equal:
        for (std::size_t c = 0; c < run.count; ++c) {
          EXPECT_EQ(from.at(i + c), to.at(j + c));
          out.push_back(from.at(i + c));
        }
        i += run.count, j += run.count;
        break;
      case EditKind::Delete: i += run.count; break;
      case EditKind::Insert:
        for (std::size_t c = 0; c < run.count; ++c) out.push_back(to.at(j + c));
        j += run.count;
        break;
    }
  }
  EXPECT_EQ(i, from.size());
  EXPECT_EQ(j, to.size());
  return out;
}

std::size_t edit_count(const std::vector<EditRun>& script) {
  std::size_t n = 0;
  for (const EditRun& r : script) n += r.kind == EditKind::Equal ? 0 : r.count;
  return n;
}

// Reference: the smallest number of insertions and deletions, by the quadratic table.
std::size_t minimal_edits(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
  return a.size() + b.size() - 2 * lcs[a.size()][b.size()];
}

TEST(Myers, ScriptsReproduceTheNewTextAndAreMinimal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"", "abc"},        {"abc", ""},           {"abc", "abc"},
      {"abc", "axc"},    {"ab", "xy"},       {"abcabba", "cbabac"}, {"hello world", "world hello"},
      {"aaaa", "aa"},    {"x", "y"},         {"abcdef", "abXdef"},  {"the cat sat", "a cat sat down"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    auto a = tokens(from), b = tokens(to);
    auto script = myers(a, b);
    EXPECT_EQ(replay(script, a, b), b);
    EXPECT_EQ(edit_count(script), minimal_edits(a, b));
  }
}

TEST(Myers, RandomPairsOverASmallAlphabetAreMinimal) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<int> len(0, 40), sym(0, 3);
    std::vector<std::uint32_t> a(len(rng)), b(len(rng));
    for (auto& t : a) t = sym(rng);
    for (auto& t : b) t = sym(rng);
    auto script = myers(a, b);
    ASSERT_EQ(replay(script, a, b), b);
    ASSERT_EQ(edit_count(script), minimal_edits(a, b));
  }
}

TEST(Myers, DeletionsComeBeforeInsertionsInAReplacedStretch) {
  auto a = tokens("ab"), b = tokens("xy");
  EXPECT_EQ(myers(a, b), (std::vector<EditRun>{{EditKind::Delete, 2}, {EditKind::Insert, 2}}));
  a = tokens("1abcd2"), b = tokens("1bxd2");
  const auto script = myers(a, b);
  for (std::size_t i = 1; i < script.size(); ++i) {
    EXPECT_FALSE(script[i - 1].kind == EditKind::Insert && script[i].kind == EditKind::Delete);
  }
}

TEST(Myers, LargeRewriteStaysExact) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sym('a', 'z');
  std::vector<std::uint32_t> a(3000), b(3000);
  for (auto& t : a) t = sym(rng);
  for (auto& t : b) t = sym(rng);
  EXPECT_EQ(replay(myers(a, b), a, b), b);
}

TEST(SplitChars, CountsEachCharacterByItsUtf8Length) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // a, e acute, euro, emoji, !
  auto split = split_chars(text);
  EXPECT_EQ(split.tokens, (std::vector<std::uint32_t>{'a', 0xE9, 0x20AC, 0x1F600, '!'}));
  EXPECT_EQ(split.offsets, (std::vector<std::uint32_t>{0, 1, 3, 6, 10, 11}));
}

TEST(SplitChars, StrayBytesAreTokensOfTheirOwn) {
  const std::string text = "x\xFF\xC3";  // an invalid byte, then a truncated sequence
  auto split = split_chars(text);
  ASSERT_EQ(split.tokens.size(), 3u);
  EXPECT_EQ(split.tokens[0], 'x');
  EXPECT_GT(split.tokens[1], 0x10FFFFu);
  EXPECT_NE(split.tokens[1], split.tokens[2]);
  EXPECT_EQ(split.offsets, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(split_chars("").tokens.empty());
  EXPECT_EQ(split_chars("").offsets, (std::vector<std::uint32_t>{0}));
}

// The check without tokens agrees with the split: well-formed exactly when no byte is a
// stray token.
TEST(SplitChars, TheWellFormedCheckAgreesWithTheSplit) {
  const std::vector<std::string> cases = {
      "",        "plain ascii",  "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!",
      "x\xFF",   "\xC3",         "\xE2\x82",  // truncated sequences
      "\xC0\xAF", "\xED\xA0\x80",            // an overlong form, a surrogate
      "\xF4\x90\x80\x80",                   // above U+10FFFF
      std::string("nul\0inside", 11)};
  for (const auto& text : cases) {
    bool stray = false;
    for (std::uint32_t t : split_chars(text).tokens) stray = stray || t > 0x10FFFF;
    EXPECT_EQ(is_well_formed_utf8(text), !stray) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tarv::diff
