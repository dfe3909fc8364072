// Sidecars against the reference implementation: npm yjs run under Node.js.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "crdt/bridge.h"
#include "crdt/text_diff.h"
#include "platform/json/json.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace tarv::crdt {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const stdfs::path kInterop = ::tarv::test::source_dir() / "tests" / "interop";

// Runs the node peer and returns the "text" it prints.
std::optional<std::string> node_text(const std::string& args) {
  const std::string command = "node " + (kInterop / "crdt_sidecar.mjs").string() + " " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Reads to the end of the output before closing the pipe; closed earlier, a peer still writing
  // would fail and its exit status would hide the text.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A peer that exits with an error gives no text, even if it printed some.
  if (::pclose(pipe) != 0) return std::nullopt;
  auto parsed = json::parse_strict(out);
  if (!parsed) return std::nullopt;
  auto text = json::get_string(*parsed, "text");
  if (!text) return std::nullopt;
  return *text;
}

class SidecarInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the npm package
    // reports a skip and not a failure.
    if (!stdfs::exists(kInterop / "node_modules" / "yjs")) {
      GTEST_SKIP() << "npm yjs is not installed: run npm ci in tests/interop";
    }
  }
  TempDir dir;
};

TEST_F(SidecarInterop, ASidecarYjsWroteWithTwoClientsRendersTheSameText) {
  const stdfs::path root = dir.path() / "space";
  const std::string id = "0a1b2c3d-0000000001";
  const stdfs::path sidecar = root / ".tarv" / "states" / (id + ".crdt");
  stdfs::create_directories(sidecar.parent_path());
  // The peer writes the sidecar and prints the text it holds, so the expected text comes from yjs
  // and not from our own decoding.
  auto yjs_text = node_text("write-two-clients " + sidecar.string());
  ASSERT_TRUE(yjs_text);

  auto stored = bridge::read_sidecar(root, id);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->text(), *yjs_text);
  // Updates still waiting for others would mean that part of the sidecar was not taken in.
  EXPECT_FALSE((*stored)->has_pending_updates());

  // The file holds that text: opening it takes in nothing; an edit on disk goes in as a diff.
  write_file(root / "notes.md", *yjs_text);
  auto opened = bridge::open_file_document(root / "notes.md", root, id);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->text(), *yjs_text);
  // Equal text alone would not show that opening made no edit, since removing and inserting the
  // same text again leaves it equal; the state vector would have grown.
  EXPECT_EQ(opened->state_vector(), (*stored)->state_vector());
}

TEST_F(SidecarInterop, ASidecarWeWroteDecodesInYjsToTheFilesText) {
  const stdfs::path root = dir.path() / "space";
  const std::string id = "0a1b2c3d-0000000002";
  stdfs::create_directories(root / ".tarv" / "states");
  write_file(root / "notes.md", "Grüße 😀\r\nzweite Zeile\r\n");
  auto doc = bridge::open_file_document(root / "notes.md", root, id);
  ASSERT_TRUE(doc) << doc.error();
  // The file has CR LF, but the document's text and the new text use LF. Each emoji takes four
  // bytes in UTF-8 and two units in a JavaScript string, so a miscounted position would show in
  // the text yjs reads.
  apply_diff_to_doc(*doc, doc->text(), "Grüße 😀 👍\nzweite Zeile\ndritte\n");
  ASSERT_TRUE(bridge::save_sidecar(*doc, root, id));
  auto yjs_text = node_text("read " + (root / ".tarv" / "states" / (id + ".crdt")).string());
  ASSERT_TRUE(yjs_text);
  EXPECT_EQ(*yjs_text, "Grüße 😀 👍\nzweite Zeile\ndritte\n");
}

}  // namespace
}  // namespace tarv::crdt
