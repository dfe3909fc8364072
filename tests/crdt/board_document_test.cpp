/*
 * Checks how a board kept as JSON lines behaves when it is seeded, edited on disk, opened from a
 * saved state and sent a peer's update. Results are read back through the rendered text, through
 * the state vector, which shows whether a call wrote anything, and through the notes stored beside
 * the lines in the revision map. The cases build on one another's state within a test, so the
 * order of the seeding calls matters.
 */
#include "crdt/board_document.h"

#include <gtest/gtest.h>

#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::crdt::board {
namespace {

constexpr const char* kPage = R"({"type":"page","id":"p","order":1})";
constexpr const char* kShape = R"({"type":"shape","pageId":"p","shape":{"id":"s","x":1}})";
constexpr const char* kShape2 = R"({"type":"shape","pageId":"p","shape":{"id":"s","x":5}})";

// Finds the note written under the document's own client id, since map keys have the form
// `shape:s|<client id>`. A note left by another client for the same line is not found, and an
// absent or empty entry gives nullopt.
std::optional<RevNote> note_of(const CrdtDocument& doc, const std::string& key) {
  for (const auto& [k, v] : doc.map_entries(kRevMap)) {
    if (k == key + "|" + std::to_string(doc.client_id()) && v) return parse_rev_note(*v);
  }
  return std::nullopt;
}

TEST(BoardDocument, SeedingWritesLinesWithNotesAndTheSameTextTwiceWritesNothing) {
  CrdtDocument doc = CrdtDocument::create();
  // The shape comes before its page here, yet the render below puts the page first and drops the
  // final newline, so output order does not follow input order.
  const std::string text = std::string(kShape) + "\n" + kPage + "\n";
  seed_from_lines(doc, text);
  ASSERT_TRUE(is_board_document(doc));
  EXPECT_EQ(render_document_text(doc), std::string(kPage) + "\n" + kShape);
  auto added = note_of(doc, "shape:s");
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->replaced);
  EXPECT_EQ(added->hash, line_hash(kShape));

  const auto sv = doc.state_vector();
  seed_from_lines(doc, text);
  EXPECT_EQ(doc.state_vector(), sv);

  // The shape goes from x 1 to x 5 and the endings become CRLF. The expected hash is that of the
  // bare line, so the CR must be stripped before hashing.
  seed_from_lines(doc, std::string(kPage) + "\r\n" + kShape2 + "\r\n");
  auto changed = note_of(doc, "shape:s");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->replaced, line_hash(kShape));
  EXPECT_EQ(changed->hash, line_hash(kShape2));

  // Leaving the shape out removes its line, but its note stays with no hash, which records the
  // removal.
  seed_from_lines(doc, kPage);
  auto removed = note_of(doc, "shape:s");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->hash);
  EXPECT_EQ(render_document_text(doc), kPage);
}

// An edit on disk taken in as the change from the text last known there: the lines the
// edit added, changed or removed are set, every other line stays as the board holds it.
TEST(BoardDocument, ALineEditSetsOnlyTheLinesItChanged) {
  const auto shape = [](const char* id, int x) {
    return std::string(R"({"type":"shape","pageId":"p","shape":{"id":")") + id + R"(","x":)" + std::to_string(x) + "}}";
  };
  const std::string known = std::string(kPage) + "\n" + shape("a", 1) + "\n" + shape("b", 1);
  struct Case {
    const char* name;
    std::string now;       // what the file holds now
    std::string expected;  // the board afterwards; `b` was changed to 9 meanwhile, off the file
  };
  // On the board `b` is 9 while the known text says 1. A file still saying 1 has not edited that
  // line, so 9 stays; a file saying 3 has, so 3 replaces 9.
  const Case cases[] = {
      {"a line changed", std::string(kPage) + "\n" + shape("a", 2) + "\n" + shape("b", 1),
       std::string(kPage) + "\n" + shape("a", 2) + "\n" + shape("b", 9)},
      {"a line added", known + "\n" + shape("c", 1),
       std::string(kPage) + "\n" + shape("a", 1) + "\n" + shape("b", 9) + "\n" + shape("c", 1)},
      {"a line removed", std::string(kPage) + "\n" + shape("b", 1), std::string(kPage) + "\n" + shape("b", 9)},
      {"the line changed meanwhile, changed again", std::string(kPage) + "\n" + shape("a", 1) + "\n" + shape("b", 3),
       std::string(kPage) + "\n" + shape("a", 1) + "\n" + shape("b", 3)},
      {"nothing changed", known, std::string(kPage) + "\n" + shape("a", 1) + "\n" + shape("b", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrdtDocument doc = CrdtDocument::create();
    seed_from_lines(doc, known);
    // Moves the board away from the known text. The state vector is taken only after this, so it
    // measures the line edit alone.
    seed_from_lines(doc, std::string(kPage) + "\n" + shape("a", 1) + "\n" + shape("b", 9));
    const auto sv = doc.state_vector();
    take_in_line_edit(doc, known, c.now);
    EXPECT_EQ(render_document_text(doc), c.expected);
    if (c.now == known) {
      EXPECT_EQ(doc.state_vector(), sv);  // not even an empty transaction
    }
  }
}

TEST(BoardDocument, ABoardWhoseHistoryHeldTextTakesItsLinesIn) {
  test::TempDir dir;
  const auto root = dir.path() / "space";
  const std::string id = "0a1b2c3d-0000000009";
  std::filesystem::create_directories(root / ".tarv" / "states");
  // This saved state holds the page as plain text rather than as lines, and lacks the shape that
  // the file on disk has.
  ASSERT_TRUE(bridge::save_sidecar(bridge::seed_from_text(kPage), root, id));
  test::write_file(root / "b.yxwb", std::string(kPage) + "\n" + kShape + "\n");
  log::Capture capture;
  auto doc = bridge::open_file_document(root / "b.yxwb", root, id);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(capture.has_op("board_lines_taken_in"));
  EXPECT_EQ(render_document_text(*doc), std::string(kPage) + "\n" + kShape);
  // Without this save the second open would load the plain text state again and take the lines in
  // once more.
  ASSERT_TRUE(bridge::save_sidecar(*doc, root, id));

  log::Capture second;
  auto again = bridge::open_file_document(root / "b.yxwb", root, id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(second.has_op("board_lines_taken_in"));
}

TEST(BoardDocument, ATextDocumentAppliesAPeersUpdateWithNoFollowUp) {
  CrdtDocument ours = bridge::seed_from_text("a");
  std::optional<CrdtDocument> made;
  {
    // The peer needs its own client id, because operations from two documents sharing one id could
    // not be told apart when merged.
    client_id::ThreadOverride peer(ours.client_id() + 1);
    made.emplace(bridge::seed_from_text("b"));
  }
  CrdtDocument& theirs = *made;
  auto result = apply_remote_board_update(ours, theirs.encode_full_state(), true, Rev{"x", 1});
  ASSERT_TRUE(result);
  EXPECT_EQ(ours.text().size(), 2u);
  EXPECT_TRUE(result->follow_up.empty());
  EXPECT_FALSE(result->conflicts_changed);
  auto bad = apply_remote_board_update(ours, Bytes{0xFF}, true, Rev{"x", 1});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to decode update: "));
}

}  // namespace
}  // namespace tarv::crdt::board
