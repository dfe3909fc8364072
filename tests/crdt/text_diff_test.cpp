#include "crdt/text_diff.h"

#include <gtest/gtest.h>

#include <random>

#include "crdt/bridge.h"
#include "crdt/client_id.h"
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

// A rewrite whose difference costs too much to find goes in as one replacement of the
// changed stretch, and still ends on the new text and merges with a concurrent edit.
TEST(TextDiff, ARewritePastTheCostBoundIsOneReplacementThatStillMerges) {
  std::mt19937 rng(11);
  std::string old_text = "head\n", new_text = "head\n";
  for (int i = 0; i < 50000; ++i) {
    old_text += static_cast<char>('a' + rng() % 26);
    new_text += static_cast<char>('a' + rng() % 26);
  }
  old_text += "\ntail\n";
  new_text += "\ntail\n";
  CrdtDocument doc = bridge::seed_from_text(old_text);
  std::optional<CrdtDocument> peer;
  {
    client_id::ThreadOverride other(9090);
    peer = CrdtDocument::from_state(doc.encode_full_state()).value();
    peer->apply_local_edit(static_cast<std::uint32_t>(old_text.size()), 0, "peer line\n");  // an edit of the tail
  }
  const Bytes before = doc.encode_state_vector();
  log::Capture capture;
  const std::vector<EditOp> ops = apply_diff_to_doc(doc, old_text, new_text);
  EXPECT_EQ(doc.text(), new_text);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].index, 5u);  // after the common start
  EXPECT_TRUE(capture.has_op("apply_diff_replaced_whole"));
  // The peer's edit of the unchanged tail, made meanwhile, survives the merge.
  ASSERT_TRUE(doc.apply_remote_update(peer->encode_update_since(before).value()));
  EXPECT_EQ(doc.text(), new_text + "peer line\n");
}

TEST(MergeEdit, TheirEditIsMadeInOursAndNothingEitherAddedIsLost) {
  struct Case {
    const char* name;
    std::string base, ours, theirs, merged;
  };
  const std::vector<Case> cases = {
      {"only theirs changed", "a\nb\n", "a\nb\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"only ours changed", "a\nb\n", "A\nb\n", "a\nb\n", "A\nb\n"},
      {"both the same", "a\n", "a\nx\n", "a\nx\n", "a\nx\n"},
      {"apart", "one\ntwo\nthree\n", "ONE\ntwo\nthree\n", "one\ntwo\nthree\nfour\n", "ONE\ntwo\nthree\nfour\n"},
      {"both append", "x\n", "x\nours\n", "x\ntheirs\n", "x\nours\ntheirs\n"},
      {"their removal keeps our insert inside it", "keep gone keep", "keep go+ne keep", "keep  keep",
       "keep + keep"},
      {"stale read: theirs undid nothing of ours", "a\n", "a\npeer\n", "a\nlocal\n", "a\npeer\nlocal\n"},
      {"multi-byte", "café\n", "café ☕\n", "Café\n", "Café ☕\n"},
      {"theirs empties a file ours added to", "gone\n", "gone\nnew\n", "", "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_edit(c.base, c.ours, c.theirs), c.merged);
  }
}

}  // namespace
}  // namespace tarv::crdt
