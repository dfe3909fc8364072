/*
 * Checks how the difference between two texts becomes edits of a document, and how two changes of
 * one base text are merged. Most cases seed a CrdtDocument with the old text, run
 * apply_diff_to_doc, and compare the resulting text, the returned edits or the encoded bytes, in
 * some cases at a peer as well. Positions and lengths are UTF-8 bytes, yet an edit must never cut
 * a character. The random generators have fixed seeds, so a failing round can be repeated. The
 * merge_edit cases work on plain strings alone.
 */
#include "crdt/text_diff.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "platform/diff/myers.h"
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

// One edit per run of change, never one per character.
TEST(TextDiff, EditsAreMergedAndPlacedAtBytePositions) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<EditOp> ops;
  };
  // An edit reads as inserted text, byte index, bytes removed, and its index counts in the
  // document as the earlier edits left it. In the CR LF case the second CR stands at byte 4 of the
  // old text, but at 3 once the first is gone. The two emoji differ only in their last byte, yet
  // all four bytes are replaced.
  const std::vector<Case> cases = {
      {"abc", "axc", {{"x", 1, 1}}},
      {"hello", "hello!", {{"!", 5, 0}}},
      {"abcdef", "abf", {{"", 2, 3}}},
      {"ab", "xy", {{"xy", 0, 2}}},
      {"one\ntwo\nthree\n", "one\nthree\n", {{"", 5, 4}}},  // "wo\nt", after the common start
      {"a\r\nb\r\n", "a\nb\n", {{"", 1, 1}, {"", 3, 1}}},
      {"x😀y", "x😃y", {{"😃", 1, 4}}},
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

// Text mixing one- to four-byte characters, line feeds and CR LF, with seeded random
// edits at character boundaries.
std::pair<std::string, std::string> random_edit(std::mt19937& rng) {
  // Every piece holds whole characters, so removing and adding pieces cannot cut one. The list may
  // also come out empty, which covers edits that start from an empty text.
  static const std::vector<std::string> pieces = {"a", "b", " ", "\n", "\r\n", "é", "日", "😀", "😃", "line\n"};
  const auto random_pieces = [&](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(pieces[rng() % pieces.size()]);
    return out;
  };
  std::vector<std::string> parts = random_pieces(rng() % 120);
  std::string from;
  for (const std::string& part : parts) from += part;
  for (int edit = 0, edits = 1 + static_cast<int>(rng() % 4); edit < edits; ++edit) {
    // May equal the number of parts, which adds at the end. The removal is then capped by what is
    // left: with 10 parts and a start of 8, at most 2 go.
    const std::size_t at = rng() % (parts.size() + 1);
    const std::size_t removed = std::min<std::size_t>(rng() % 8, parts.size() - at);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at), parts.begin() + static_cast<std::ptrdiff_t>(at + removed));
    const std::vector<std::string> added = random_pieces(rng() % 6);
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  }
  std::string to;
  for (const std::string& part : parts) to += part;
  return {from, to};
}

// The document ends on the new text, and so does a peer that takes the update of the
// change on top of the old state.
TEST(TextDiff, RandomEditsEndOnTheNewTextHereAndAtAPeer) {
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    const auto [from, to] = random_edit(rng);
    SCOPED_TRACE(testing::Message() << "round " << round);
    CrdtDocument doc = bridge::seed_from_text(from);
    Result<CrdtDocument> peer = CrdtDocument::from_state(doc.encode_full_state());
    ASSERT_TRUE(peer) << peer.error();
    // Has to be taken before the change, so that the update built from it carries the change alone
    // and the peer must apply that to the old state.
    const Bytes before = doc.encode_state_vector();
    apply_diff_to_doc(doc, from, to);
    ASSERT_EQ(doc.text(), to);
    ASSERT_TRUE(peer->apply_remote_update(doc.encode_update_since(before).value()));
    ASSERT_EQ(peer->text(), to);
  }
}

// A run taken in as one edit leaves the document holding what the same run taken in
// character by character leaves: peers and sidecars see the same bytes.
TEST(TextDiff, ARunInOneEditStoresWhatItsCharactersOneByOneWould) {
  std::mt19937 rng(23);
  for (int round = 0; round < 100; ++round) {
    const auto [from, to] = random_edit(rng);
    SCOPED_TRACE(testing::Message() << "round " << round);
    // The byte comparison at the end holds only if both documents start from the same state and
    // author under the same client id, so both are seeded in the same way in the same process.
    CrdtDocument by_runs = bridge::seed_from_text(from);
    CrdtDocument by_chars = bridge::seed_from_text(from);
    const Bytes before = by_runs.encode_state_vector();
    apply_diff_to_doc(by_runs, from, to);

    const diff::TextScript script = diff::text_script(from, to, kDiffCost);
    // At the start of each run the document already holds the new text up to here, so position
    // equals j, while i marks how much of the old text is used up.
    std::uint32_t position = 0;
    std::size_t i = 0, j = 0;  // bytes of `from`, of `to`
    const auto char_length = [](std::string_view text, std::size_t at) {
      // No UTF-8 character is longer than four bytes, so four are enough to find where the first
      // one ends. The slice may cut the character after it, which does not matter as only the
      // first boundary is used.
      return diff::split_chars(text.substr(at, std::min<std::size_t>(4, text.size() - at))).offsets[1];
    };
    for (std::size_t r = 0; r < script.runs.size(); ++r) {
      const diff::EditRun& run = script.runs[r];
      if (run.kind == diff::EditKind::Equal) {
        position += static_cast<std::uint32_t>(run.count);
        i += run.count, j += run.count;
        continue;
      }
      std::size_t deleted = 0, inserted = 0;
      if (run.kind == diff::EditKind::Delete) {
        deleted = run.count;
        // A deletion and the insertion right after it form one change, so the insertion is taken
        // here and r steps past it.
        if (r + 1 < script.runs.size() && script.runs[r + 1].kind == diff::EditKind::Insert) inserted = script.runs[++r].count;
      } else {
        inserted = run.count;
      }
      for (const std::size_t end = i + deleted; i < end;) {
        const std::uint32_t d = char_length(from, i);
        // The position stays put, because each deletion pulls the next character to the same
        // place.
        by_chars.apply_local_edit(position, d, "");
        i += d;
      }
      for (const std::size_t end = j + inserted; j < end;) {
        const std::uint32_t t = char_length(to, j);
        by_chars.apply_local_edit(position, 0, to.substr(j, t));
        // Moves past the character just inserted, so that the next one lands behind it and not in
        // front.
        position += t, j += t;
      }
    }
    ASSERT_EQ(by_chars.text(), to);
    EXPECT_EQ(by_runs.encode_update_since(before).value(), by_chars.encode_update_since(before).value());
    EXPECT_EQ(by_runs.encode_full_state(), by_chars.encode_full_state());
  }
}

TEST(TextDiff, AStaleBaselineIsReportedAndTheDocumentStillEndsRight) {
  log::Capture capture;
  CrdtDocument doc = bridge::seed_from_text("actual text");
  // The claimed text has 24 bytes and the document 11, so positions counted in the claimed text
  // would not fit the document. Both lengths must be reported in the one warning.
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
  // Two unrelated runs of 50,000 random letters between a common head and tail push the search for
  // a difference past its cost bound.
  for (int i = 0; i < 50000; ++i) {
    old_text += static_cast<char>('a' + rng() % 26);
    new_text += static_cast<char>('a' + rng() % 26);
  }
  old_text += "\ntail\n";
  new_text += "\ntail\n";
  CrdtDocument doc = bridge::seed_from_text(old_text);
  std::optional<CrdtDocument> peer;
  {
    // The peer needs a client id of its own. Under the same id, its edit and the rewrite would
    // claim the same clock values, and the merge would take one of them for already known.
    client_id::ThreadOverride other(9090);
    peer = CrdtDocument::from_state(doc.encode_full_state()).value();
    // The insertion goes in after the last byte, outside the stretch that the rewrite replaces.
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
  // An insertion made by both sides appears once, but different ones at the same place are both
  // kept, ours first. A removal takes only what stood in the base: when theirs drops "gone" and
  // ours has made it "go+ne", the "+" remains. For the same reason an emptied text still keeps the
  // line that ours added.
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
