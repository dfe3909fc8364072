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

std::optional<RevNote> note_of(const CrdtDocument& doc, const std::string& key) {
  for (const auto& [k, v] : doc.map_entries(kRevMap)) {
    if (k == key + "|" + std::to_string(doc.client_id()) && v) return parse_rev_note(*v);
  }
  return std::nullopt;
}

TEST(BoardDocument, SeedingWritesLinesWithNotesAndTheSameTextTwiceWritesNothing) {
  CrdtDocument doc = CrdtDocument::create();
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

  seed_from_lines(doc, std::string(kPage) + "\r\n" + kShape2 + "\r\n");
  auto changed = note_of(doc, "shape:s");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->replaced, line_hash(kShape));
  EXPECT_EQ(changed->hash, line_hash(kShape2));

  seed_from_lines(doc, kPage);
  auto removed = note_of(doc, "shape:s");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->hash);
  EXPECT_EQ(render_document_text(doc), kPage);
}

TEST(BoardDocument, ABoardWhoseHistoryHeldTextTakesItsLinesIn) {
  test::TempDir dir;
  const auto root = dir.path() / "space";
  const std::string id = "0a1b2c3d-0000000009";
  std::filesystem::create_directories(root / ".tarv" / "states");
  ASSERT_TRUE(bridge::save_sidecar(bridge::seed_from_text(kPage), root, id));
  test::write_file(root / "b.yxwb", std::string(kPage) + "\n" + kShape + "\n");
  log::Capture capture;
  auto doc = bridge::open_file_document(root / "b.yxwb", root, id);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(capture.has_op("board_lines_taken_in"));
  EXPECT_EQ(render_document_text(*doc), std::string(kPage) + "\n" + kShape);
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
