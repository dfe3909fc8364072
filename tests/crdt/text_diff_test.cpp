#include "crdt/text_diff.h"

#include <gtest/gtest.h>

#include <random>

#include "crdt/bridge.h"
#include "platform/log/log.h"

namespace tarv::crdt {
namespace {

TEST(TextDiff, ReproducesTheNewTextExactly) {
  std::mt19937 rng(3);
  std::string big_old, big_new;
  for (int i = 0; i < 1500; ++i) {
    big_old += static_cast<char>('a' + rng() % 26);
    big_new += static_cast<char>('a' + rng() % 26);
  }
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const std::vector<Case> cases = {
      {"equal", "same text", "same text"},
      {"CR LF lines", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\nfour\r\n"},
      {"CR LF to LF", "a\r\nb\r\n", "a\nb\n"},
      {"multi-byte", "Grüße, café", "Grüsse, cafè!"},
      {"emoji", "hi 😀 there 👍🏽", "hi 😃 there 👍🏽🎉"},
      {"CJK", "日本語のテキスト", "日本のテキストです"},
      {"empty to full", "", "fresh ✓ text\n"},
      {"full to empty", "all of this goes 💥", ""},
      {"large rewrite", big_old, big_new},
      {"insert in the middle of a long line", std::string(3000, 'x'), std::string(1500, 'x') + "é" + std::string(1500, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrdtDocument doc = bridge::seed_from_text(c.from);
    apply_diff_to_doc(doc, c.from, c.to);
    EXPECT_EQ(doc.text(), c.to);
    // A peer that takes the whole state sees the same text.
    auto copy = CrdtDocument::from_state(doc.encode_full_state());
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->text(), c.to);
  }
}

TEST(TextDiff, EditsAreMergedAndPlacedAtBytePositions) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<EditOp> ops;
  };
  const std::vector<Case> cases = {
      {"abc", "axc", {{"x", 1, 1}}},
      {"hello", "hello!", {{"!", 5, 0}}},
      {"abcdef", "abf", {{"", 2, 1}, {"", 2, 1}, {"", 2, 1}}},
      {"ab", "xy", {{"", 0, 1}, {"x", 0, 1}, {"y", 1, 0}}},
      {"ab", "abé", {{"é", 2, 0}}},
      {"é!", "é?", {{"?", 2, 1}}},
      {"a😀b", "ab", {{"", 1, 4}}},
      {"same", "same", {}},
  };
  for (const Case& c : cases) {
    CrdtDocument doc = bridge::seed_from_text(c.from);
    EXPECT_EQ(apply_diff_to_doc(doc, c.from, c.to), c.ops) << c.from << " -> " << c.to;
    EXPECT_EQ(doc.text(), c.to);
  }
}

TEST(TextDiff, AStaleBaselineIsReportedAndTheDocumentStillEndsRight) {
  log::Capture capture;
  CrdtDocument doc = bridge::seed_from_text("actual text");
  apply_diff_to_doc(doc, "what the caller believed", "new text");
  EXPECT_EQ(doc.text(), "new text");
  auto warnings = capture.with_op("apply_diff_stale_baseline");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("claimed_len"), "24");
  EXPECT_EQ(warnings[0].field("actual_len"), "11");
  EXPECT_FALSE(capture.has_op("apply_diff_ops_clamped"));
}

}  // namespace
}  // namespace tarv::crdt
