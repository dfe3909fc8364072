/*
 * Checks edit scripts by replaying them: applied to the old text, a script must use up both texts
 * exactly and give the new one. Scripts of myers count tokens and are replayed by replay; those of
 * text_script count bytes and go through replay_text, which also uses split_chars to see that runs
 * begin on character boundaries. Where a script has to be the shortest, its edits are compared
 * with minimal_edits, a plain table that shares no code with the functions under test. Generators
 * have fixed seeds, so a failing round can be repeated.
 */
#include "platform/diff/myers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <vector>

namespace tarv::diff {
namespace {

// Makes one token of each char; the callers pass ASCII, so a token equals its character code.
std::vector<std::uint32_t> tokens(std::string_view s) { return {s.begin(), s.end()}; }

// Replays a script on `from`, taking inserted tokens from `to`, and checks it is well formed.
std::vector<std::uint32_t> replay(const std::vector<EditRun>& script, const std::vector<std::uint32_t>& from,
                                  const std::vector<std::uint32_t>& to) {
  std::vector<std::uint32_t> out;
  // i is the position in the old tokens and j in the new ones. Equal moves both, Delete only i and
  // Insert only j. The reads use at(), so a run that reaches too far throws instead of reading
  // past the end.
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
  // The output alone cannot show a missing deletion at the end: "aaaa" to "aa" with just an Equal
  // run of 2 would give the right text, but i would stop at 2 of 4.
  EXPECT_EQ(i, from.size());
  EXPECT_EQ(j, to.size());
  return out;
}

// A replaced token counts twice, once as deleted and once as inserted, which is also how
// minimal_edits counts.
std::size_t edit_count(const std::vector<EditRun>& script) {
  std::size_t n = 0;
  for (const EditRun& r : script) n += r.kind == EditKind::Equal ? 0 : r.count;
  return n;
}

// Reference: the smallest number of insertions and deletions, by the quadratic table.
std::size_t minimal_edits(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // lcs[i][j] is the length of the longest common subsequence of the first i tokens of a and the
  // first j of b. Row 0 and column 0 stand for an empty prefix and stay zero, so the loops start
  // at 1.
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
  // Tokens outside the common subsequence are deleted from a or inserted from b. For "abc" and
  // "axc" the common length is 2, so 3 + 3 - 4 = 2 edits.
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
    // Several scripts can be equally short, so the count is compared and not the script itself.
    // "abcabba" to "cbabac" shares 4 tokens and needs 7 + 6 - 8 = 5 edits.
    EXPECT_EQ(edit_count(script), minimal_edits(a, b));
  }
}

TEST(Myers, RandomPairsOverASmallAlphabetAreMinimal) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Both bounds are inclusive: lengths include 0, so empty sides occur, and four symbols make
    // repeats and ties between equally short scripts frequent.
    std::uniform_int_distribution<int> len(0, 40), sym(0, 3);
    std::vector<std::uint32_t> a(len(rng)), b(len(rng));
    for (auto& t : a) t = sym(rng);
    for (auto& t : b) t = sym(rng);
    auto script = myers(a, b);
    ASSERT_EQ(replay(script, a, b), b);
    ASSERT_EQ(edit_count(script), minimal_edits(a, b));
  }
}

// Lengths past one and two 64-bit words, so that carries cross words.
TEST(Myers, CommonSubsequenceLengthAgreesWithTheTable) {
  std::mt19937 rng(9);
  for (int round = 0; round < 60; ++round) {
    // Odd rounds draw from two symbols and even ones from six, which varies how densely the
    // sequences match.
    std::uniform_int_distribution<int> len(0, 300), sym(0, round % 2 ? 1 : 5);
    std::vector<std::uint32_t> a(len(rng)), b(len(rng));
    for (auto& t : a) t = sym(rng);
    for (auto& t : b) t = sym(rng);
    // Turns the length into a number of edits, so the same reference table serves for both
    // functions.
    ASSERT_EQ(a.size() + b.size() - 2 * common_subsequence_length(a, b), minimal_edits(a, b));
  }
}

TEST(Myers, DeletionsComeBeforeInsertionsInAReplacedStretch) {
  auto a = tokens("ab"), b = tokens("xy");
  EXPECT_EQ(myers(a, b), (std::vector<EditRun>{{EditKind::Delete, 2}, {EditKind::Insert, 2}}));
  a = tokens("1abcd2"), b = tokens("1bxd2");
  // This pair mixes kept and replaced tokens, so the order is checked between neighbouring runs: a
  // Delete may not directly follow an Insert.
  const auto script = myers(a, b);
  for (std::size_t i = 1; i < script.size(); ++i) {
    EXPECT_FALSE(script[i - 1].kind == EditKind::Insert && script[i].kind == EditKind::Delete);
  }
}

// Checks the replay but not the length of the script; the reference table would need about nine
// million cells for two inputs of 3000 tokens.
TEST(Myers, LargeRewriteStaysExact) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sym('a', 'z');
  std::vector<std::uint32_t> a(3000), b(3000);
  for (auto& t : a) t = sym(rng);
  for (auto& t : b) t = sym(rng);
  EXPECT_EQ(replay(myers(a, b), a, b), b);
}

// Replays a byte script of text_script and checks that every run starts and ends on a
// character boundary of both texts.
std::string replay_text(const TextScript& script, std::string_view from, std::string_view to) {
  // The offsets include the end of the text as their last entry. That entry is needed: when one
  // text is used up, later runs still start at its end, and this position has to count as a
  // boundary.
  const auto boundaries = [](std::string_view text) {
    const std::vector<std::uint32_t> offsets = split_chars(text).offsets;
    return std::set<std::size_t>(offsets.begin(), offsets.end());
  };
  const std::set<std::size_t> from_starts = boundaries(from), to_starts = boundaries(to);
  std::string out;
  std::size_t i = 0, j = 0;
  for (const EditRun& run : script.runs) {
    EXPECT_GT(run.count, 0u);
    // The end of a run is the start of the next one, so testing starts covers both; the end of the
    // last run is covered by the size checks after the loop.
    EXPECT_TRUE(from_starts.contains(i) && to_starts.contains(j)) << "run starts inside a character";
    switch (run.kind) {
      case EditKind::Equal:
        // substr cuts a run off at the end of the text without complaint, so a run that is too
        // long shows up in the final positions rather than here.
        EXPECT_EQ(from.substr(i, run.count), to.substr(j, run.count));
        out += from.substr(i, run.count);
        i += run.count, j += run.count;
        break;
      case EditKind::Delete: i += run.count; break;
      case EditKind::Insert:
        out += to.substr(j, run.count);
        j += run.count;
        break;
    }
  }
  EXPECT_EQ(i, from.size());
  EXPECT_EQ(j, to.size());
  return out;
}

// A cost bound large enough that the small edits tested with it are searched in full, with no
// stretch replaced whole.
constexpr std::uint64_t kAmple = 20'000'000;

TEST(TextScript, EdgeCasesReproduceTheNewTextOnCharacterBoundaries) {
  const std::string giant_line(20000, 'x');
  struct Case {
    const char* name;
    std::string from, to;
  };
  // The overlap rows have a common start and a common end that together exceed the shorter text:
  // "aaa" and "aaaa" share 3 bytes from either side, and those bytes must not be counted twice. In
  // the rows with shared lead bytes, a comparison by bytes would stop inside a character: the two
  // forms of "caf" plus an accented letter agree for 4 bytes, but the last common boundary is at
  // 3.
  const std::vector<Case> cases = {
      {"both empty", "", ""},
      {"from empty", "", "new\ntext\n"},
      {"to empty", "old\ntext\n", ""},
      {"identical", "same\ntext\n", "same\ntext\n"},
      {"prefix and suffix overlap, grown", "aaa", "aaaa"},
      {"prefix and suffix overlap, shrunk", "abab\nabab\n", "abab\n"},
      {"two-byte characters share their lead byte", "caf\xC3\xA9!", "caf\xC3\xA8!"},  // é -> è
      {"three-byte characters share two bytes", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xA8"},
      {"surrogate-pair characters share three bytes", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x83z"},
      {"surrogate pair at the very start", "\xF0\x9F\x98\x80 tail", "\xF0\x9F\x98\x83 tail"},
      {"surrogate pair at the very end", "head \xF0\x9F\x91\x8D", "head \xF0\x9F\x91\x8E"},
      {"a character's bytes split by a stray byte", "x\xF0\x9F\x98", "x\xF0\x9F\x98\x80"},
      {"a line added on a line boundary", "one\ntwo\n", "one\nnew\ntwo\n"},
      {"a line removed", "one\ntwo\nthree\n", "one\nthree\n"},
      {"two lines joined", "one\ntwo\n", "onetwo\n"},
      {"a line split", "onetwo\n", "one\ntwo\n"},
      {"last line without a feed", "a\nb", "a\nbc"},
      {"CR LF to LF", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree\n"},
      {"LF to CR LF", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"CR LF lines edited", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\nfour\r\n"},
      {"one giant line edited in the middle", giant_line, giant_line.substr(0, 9000) + "\xC3\xA9" + giant_line.substr(9000)},
      {"lines moved", "a\nb\nc\nd\n", "c\nd\na\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextScript script = text_script(c.from, c.to, kAmple);
    EXPECT_EQ(replay_text(script, c.from, c.to), c.to);
    // No stretch may have been given up on, as the bound was ample.
    EXPECT_EQ(script.replaced, 0u);
  }
}

// Within one line the script is the minimal one by characters.
TEST(TextScript, ASingleLineChangeIsMinimalByCharacters) {
  // The last literal is written in two parts because a hexadecimal escape takes in as many hex
  // digits as follow, and the "e" is one. That pair keeps 4 characters, so it needs 5 + 6 - 8 = 3
  // edits.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"the cat sat", "a cat sat down"}, {"abcabba", "cbabac"}, {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBCsse"}}) {
    const TextScript script = text_script(from, to, kAmple);
    const CharSplit a = split_chars(from), b = split_chars(to);
    std::size_t edited_chars = 0;
    std::size_t i = 0, j = 0;
    for (const EditRun& run : script.runs) {
      // Counts the characters that start within the given number of bytes. The two-byte character
      // at offset 4 of the last pair has the next offset at 6, so a run of 2 bytes counts as 1.
      // The closing offset ends the loop for a run that reaches the end of the text.
      const auto chars = [](const CharSplit& s, std::size_t at, std::size_t bytes) {
        std::size_t n = 0;
        while (s.offsets[at + n] < s.offsets[at] + bytes) ++n;
        return n;
      };
      // Finds the index of the character that starts at this byte; it is exact as long as runs
      // start on boundaries.
      const std::size_t at_a = std::lower_bound(a.offsets.begin(), a.offsets.end(), i) - a.offsets.begin();
      const std::size_t at_b = std::lower_bound(b.offsets.begin(), b.offsets.end(), j) - b.offsets.begin();
      if (run.kind == EditKind::Delete) edited_chars += chars(a, at_a, run.count);
      if (run.kind == EditKind::Insert) edited_chars += chars(b, at_b, run.count);
      if (run.kind != EditKind::Insert) i += run.count;
      if (run.kind != EditKind::Delete) j += run.count;
    }
    EXPECT_EQ(edited_chars, minimal_edits(a.tokens, b.tokens)) << from << " -> " << to;
  }
}

// Seeded random edits of texts mixing one- to four-byte characters, line feeds and CR LF:
// each script reproduces the new text, with room to search and with almost none.
TEST(TextScript, RandomEditsReproduceTheNewText) {
  const std::vector<std::string> pieces = {"a", "b", " ", "\n", "\r\n", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                           "\xF0\x9F\x98\x83", "line\n"};
  std::mt19937 rng(41);
  const auto random_text = [&](std::size_t pieces_count) {
    std::string text;
    for (std::size_t k = 0; k < pieces_count; ++k) text += pieces[rng() % pieces.size()];
    return text;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string from = random_text(rng() % 200);
    std::vector<std::string> parts;  // the text in pieces, so that edits fall on boundaries
    // The split is declared in the loop header so that it lives as long as the loop. Reading
    // offsets[k + 1] is valid for the last character too, because the offsets have one entry more
    // than the tokens.
    for (const CharSplit split = split_chars(from); std::size_t k : std::views::iota(0u, split.tokens.size())) {
      parts.push_back(from.substr(split.offsets[k], split.offsets[k + 1] - split.offsets[k]));
    }
    for (int edit = 0, edits = 1 + static_cast<int>(rng() % 4); edit < edits; ++edit) {
      // The position may equal the number of parts, which appends, and the removal is limited to
      // the parts that remain after it.
      const std::size_t at = parts.empty() ? 0 : rng() % (parts.size() + 1);
      const std::size_t removed = std::min<std::size_t>(rng() % 6, parts.size() - at);
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at),
                  parts.begin() + static_cast<std::ptrdiff_t>(at + removed));
      // The new text goes in as one part, possibly an empty one, so a later edit can remove it
      // only as a whole.
      parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), random_text(rng() % 5));
    }
    std::string to;
    for (const std::string& part : parts) to += part;
    // The bound may change how long the script is, but never whether it gives the new text.
    for (std::uint64_t cost : {kAmple, std::uint64_t{3}}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", cost " << cost);
      ASSERT_EQ(replay_text(text_script(from, to, cost), from, to), to);
    }
  }
}

// Past the bound a stretch of changed lines is replaced whole but for its common start
// and end, and the lines around it stay equal; when even the lines cost too much, all of
// the changed middle is one replacement.
TEST(TextScript, PastTheBoundAStretchIsReplacedWhole) {
  std::mt19937 rng(5);
  // Letters only and no line feed, so each call makes the content of a single line. Both texts
  // draw from the same generator in turn, which makes their noisy lines differ.
  const auto noise = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  const std::string from = "keep\nx\nsame\n" + noise(3000) + "\nend\n";
  const std::string to = "keep\ny\nsame\n" + noise(3000) + "\nend\n";
  const TextScript script = text_script(from, to, 100'000);
  EXPECT_EQ(replay_text(script, from, to), to);
  EXPECT_EQ(script.replaced, 1u);
  // The small change before it is still found by characters; the noisy line is one
  // deletion and one insertion.
  ASSERT_GE(script.runs.size(), 6u);
  // The five bytes are "keep" and its line feed; the next two runs turn x into y.
  EXPECT_EQ(script.runs[0], (EditRun{EditKind::Equal, 5}));
  EXPECT_EQ(script.runs[1], (EditRun{EditKind::Delete, 1}));
  EXPECT_EQ(script.runs[2], (EditRun{EditKind::Insert, 1}));
  // One deletion belongs to the x and the other to the noisy line; the insertions pair up in the
  // same way.
  EXPECT_EQ(std::ranges::count(script.runs, EditKind::Delete, &EditRun::kind), 2);
  EXPECT_EQ(std::ranges::count(script.runs, EditKind::Insert, &EditRun::kind), 2);

  // A stretch plainly too different to pay for is replaced without spending the budget
  // on it: a later small change is still found by characters.
  const auto wide_noise = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += "\xE4" + std::string(1, static_cast<char>(0x80 + rng() % 64)) + "\x80";
    return s;
  };
  const std::string unrelated_from = wide_noise(12000) + "\nsame\nx\n";
  const std::string unrelated_to = wide_noise(12000) + "\nsame\ny\n";
  const TextScript unrelated = text_script(unrelated_from, unrelated_to, kAmple);
  EXPECT_EQ(replay_text(unrelated, unrelated_from, unrelated_to), unrelated_to);
  EXPECT_EQ(unrelated.replaced, 1u);
  ASSERT_GE(unrelated.runs.size(), 3u);
  // Counted from the back: the last run is the closing line feed kept as Equal, before it comes
  // the inserted y and before that the deleted x. The check on the number of runs above keeps
  // these indexes from wrapping below zero.
  EXPECT_EQ(unrelated.runs[unrelated.runs.size() - 3], (EditRun{EditKind::Delete, 1}));
  EXPECT_EQ(unrelated.runs[unrelated.runs.size() - 2], (EditRun{EditKind::Insert, 1}));

  // With 200 unrelated lines on each side and a bound of 1000, the changed middle must come out as
  // one replacement and not as one for each line.
  std::string many_from, many_to;
  for (int line = 0; line < 200; ++line) {
    many_from += noise(8) + "\n";
    many_to += noise(8) + "\n";
  }
  const TextScript lines = text_script(many_from, many_to, 1000);
  EXPECT_EQ(replay_text(lines, many_from, many_to), many_to);
  EXPECT_EQ(lines.replaced, 1u);
}

TEST(SplitChars, CountsEachCharacterByItsUtf8Length) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // a, e acute, euro, emoji, !
  auto split = split_chars(text);
  EXPECT_EQ(split.tokens, (std::vector<std::uint32_t>{'a', 0xE9, 0x20AC, 0x1F600, '!'}));
  // The characters take 1, 2, 3, 4 and 1 bytes; each offset is the sum of the lengths before it,
  // and the last one, 11, is the size of the text.
  EXPECT_EQ(split.offsets, (std::vector<std::uint32_t>{0, 1, 3, 6, 10, 11}));
}

TEST(SplitChars, StrayBytesAreTokensOfTheirOwn) {
  const std::string text = "x\xFF\xC3";  // an invalid byte, then a truncated sequence
  auto split = split_chars(text);
  ASSERT_EQ(split.tokens.size(), 3u);
  EXPECT_EQ(split.tokens[0], 'x');
  // A stray byte gets a value above the highest code point, so it can never compare equal to a
  // real character. Different stray bytes also need different values, or a change from one to the
  // other would look like no change.
  EXPECT_GT(split.tokens[1], 0x10FFFFu);
  EXPECT_NE(split.tokens[1], split.tokens[2]);
  EXPECT_EQ(split.offsets, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(split_chars("").tokens.empty());
  // Even an empty text has its closing offset, so code that reads one entry past the last
  // character needs no special case.
  EXPECT_EQ(split_chars("").offsets, (std::vector<std::uint32_t>{0}));
}

// The check without tokens agrees with the split: well-formed exactly when no byte is a
// stray token.
TEST(SplitChars, TheWellFormedCheckAgreesWithTheSplit) {
  // The last text is built with an explicit length because it contains a zero byte, at which a
  // plain literal would end. The 11 bytes are the ten written ones and the closing zero of the
  // literal.
  const std::vector<std::string> cases = {
      "",        "plain ascii",  "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!",
      "x\xFF",   "\xC3",         "\xE2\x82",  // truncated sequences
      "\xC0\xAF", "\xED\xA0\x80",            // an overlong form, a surrogate
      "\xF4\x90\x80\x80",                   // above U+10FFFF
      std::string("nul\0inside", 11)};
  for (const auto& text : cases) {
    bool stray = false;
    // A single token above the code point range is enough to call the text malformed; the empty
    // text has no tokens and so counts as well-formed.
    for (std::uint32_t t : split_chars(text).tokens) stray = stray || t > 0x10FFFF;
    EXPECT_EQ(is_well_formed_utf8(text), !stray) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tarv::diff
