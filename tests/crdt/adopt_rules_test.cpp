#include "crdt/adopt_rules.h"

#include <gtest/gtest.h>

namespace tarv::crdt::actor {
namespace {

TEST(AdoptRules, KeptWholeIsTheTrsExtensionOnly) {
  EXPECT_TRUE(is_kept_whole("/s/song.trs"));
  EXPECT_TRUE(is_kept_whole("/s/SONG.TRS"));
  EXPECT_FALSE(is_kept_whole("/s/x.trs.bak"));
  EXPECT_FALSE(is_kept_whole("/s/.trs"));
  EXPECT_FALSE(is_kept_whole("/s/notes.md"));
}

TEST(AdoptRules, LinesContained) {
  EXPECT_TRUE(lines_contained("abc", ""));
  EXPECT_TRUE(lines_contained("a\nb\nc\n", "a\nb\n"));          // prefix
  EXPECT_TRUE(lines_contained("x\na\nc", "a\nc"));              // suffix
  EXPECT_TRUE(lines_contained("a\nx\nb\ny\nc\n", "a\nb\nc"));   // in order
  EXPECT_FALSE(lines_contained("a\nb\nc", "c\na"));             // out of order
  EXPECT_TRUE(lines_contained("a\r\nb\r\n", "a\nb\n"));         // CR before LF ignored
  EXPECT_TRUE(lines_contained("a\nb\n", "a\r\nb\r\n"));
  EXPECT_FALSE(lines_contained("a\nb", "a\nb\nc"));
}

TEST(AdoptRules, ChoiceTable) {
  struct Case {
    const char* ours;
    const char* theirs;
    bool shares;
    bool seeded_from_peer;
    std::optional<bool> both_changed;
    AdoptChoice expected;
  };
  const std::vector<Case> cases = {
      {"mine", "theirs", false, true, std::nullopt, AdoptChoice::Adopt},      // seeded from the peer
      {"same", "same", false, false, std::nullopt, AdoptChoice::Adopt},       // equal texts
      {"a", "b", true, false, std::nullopt, AdoptChoice::Merge},             // shared history
      {"a", "b", true, false, false, AdoptChoice::Merge},                    // kept whole, one side changed
      {"a", "b", true, false, true, AdoptChoice::SetAside},                  // both changed, ours smaller
      {"b", "a", true, false, true, AdoptChoice::Keep},                      // both changed, ours greater
      {"a\n", "a\nb\n", false, false, std::nullopt, AdoptChoice::Adopt},     // theirs is ours plus lines
      {"a\nb\n", "a\n", false, false, std::nullopt, AdoptChoice::Keep},      // ours is theirs plus lines
      {"a\nb", "a\r\nb\r\n", false, false, std::nullopt, AdoptChoice::Adopt},  // each has the other
      {"a\r\nb\r\n", "a\nb", false, false, std::nullopt, AdoptChoice::Keep},
      {"apple", "pear", false, false, std::nullopt, AdoptChoice::SetAside},  // unrelated, ours smaller
      {"pear", "apple", false, false, std::nullopt, AdoptChoice::Keep},      // unrelated, ours greater
      {"a\n", "a\nb\n", false, false, false, AdoptChoice::SetAside},         // kept whole, no shared client
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_file_choice(c.ours, c.theirs, c.shares, c.seeded_from_peer, c.both_changed), c.expected)
        << c.ours << " / " << c.theirs;
  }
}

}  // namespace
}  // namespace tarv::crdt::actor
