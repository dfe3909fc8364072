// The note of a receive round and what a start after a crash makes of it: a noted file
// that still holds the bytes written for it takes the peer's id, anything else keeps
// what it has, and the notes are gone afterwards.
#include "sync/manager/file_sync/receipts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/hash/hash.h"
#include "test_support/temp_dir.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kPeerId = "0a1b2c3d-0000000007";
constexpr const char* kOtherId = "0a1b2c3d-0000000008";
constexpr const char* kOurId = "99887766-0000000001";

std::string sha_hex(std::string_view bytes) { return hash::hex(hash::sha256(bytes)); }

void set_entry(const stdfs::path& root, const std::string& rel, const std::string& id) {
  ASSERT_TRUE(workspace::modify_manifest(root, "space", [&](workspace::SpaceManifest& m) -> Status {
    m.files[rel].crdt_id = id;
    return {};
  }));
}

std::optional<std::string> id_of(const stdfs::path& root, const std::string& rel) {
  auto m = workspace::SpaceManifest::load(root);
  if (!m || !*m) return std::nullopt;
  auto it = (**m).files.find(rel);
  if (it == (**m).files.end()) return std::nullopt;
  return it->second.crdt_id;
}

struct Case {
  const char* name;
  // What stands in the space when the process starts again; the note names "r/a.md",
  // written with "written\n", to take kPeerId.
  std::function<void(const stdfs::path& root)> arrange;
  std::optional<std::string> want_id;  // the entry's id afterwards; none: no entry
  bool taken;                          // recover() names the path
};

TEST(ReceivedFileNotes, ARestartGivesTheNotedIdOnlyToAFileThatStillHoldsTheBytesWritten) {
  const std::string written = "written\n";
  const std::vector<Case> cases = {
      {"written, not yet listed", [&](const stdfs::path& root) { test::write_file(root / "r/a.md", written); },
       kPeerId, true},
      {"written, listed without an id",
       [&](const stdfs::path& root) {
         test::write_file(root / "r/a.md", written);
         set_entry(root, "r/a.md", "");
       },
       kPeerId, true},
      {"changed after it was written",
       [&](const stdfs::path& root) { test::write_file(root / "r/a.md", "written\nand then edited here\n"); },
       std::nullopt, false},
      {"given an id of its own meanwhile",
       [&](const stdfs::path& root) {
         test::write_file(root / "r/a.md", written);
         set_entry(root, "r/a.md", kOurId);
       },
       kOurId, false},
      {"the id names another file by now",
       [&](const stdfs::path& root) {
         test::write_file(root / "r/a.md", written);
         test::write_file(root / "r/b.md", "b\n");
         set_entry(root, "r/b.md", kPeerId);
       },
       std::nullopt, false},
      {"never written", [](const stdfs::path&) {}, std::nullopt, false},
      {"a link with the same bytes behind it",
       [&](const stdfs::path& root) {
         test::write_file(root / "elsewhere.md", written);
         stdfs::create_directories(root / "r");
         stdfs::create_symlink(root / "elsewhere.md", root / "r/a.md");
       },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const stdfs::path root = dir.path();
    stdfs::create_directories(root / ".tarv/states");
    ASSERT_TRUE(receipts::note_round(root, "peer-a", {{"r/a.md", kPeerId, sha_hex(written)}}));
    c.arrange(root);
    auto taken = receipts::recover(root);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(!taken->empty(), c.taken);
    EXPECT_EQ(id_of(root, "r/a.md"), c.want_id);
    EXPECT_FALSE(stdfs::exists(receipts::note_path(root, "peer-a")));
  }
}

// a.md and b.md, noted with kPeerId and kOtherId, are written as noted; a start settles
// both notes and gives each file its noted id.
void expect_a_and_b_settled(const stdfs::path& root) {
  test::write_file(root / "a.md", "a\n");
  test::write_file(root / "b.md", "b\n");
  auto taken = receipts::recover(root);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_EQ(id_of(root, "a.md"), std::optional<std::string>(kPeerId));
  EXPECT_EQ(id_of(root, "b.md"), std::optional<std::string>(kOtherId));
}

TEST(ReceivedFileNotes, EachPeersNoteIsKeptApartAndAllAreSettled) {
  test::TempDir dir;
  const stdfs::path root = dir.path();
  stdfs::create_directories(root / ".tarv/states");
  EXPECT_NE(receipts::note_path(root, "peer-a"), receipts::note_path(root, "peer-b"));
  ASSERT_TRUE(receipts::note_round(root, "peer-a", {{"a.md", kPeerId, sha_hex("a\n")}}));
  ASSERT_TRUE(receipts::note_round(root, "peer-b", {{"b.md", kOtherId, sha_hex("b\n")}}));
  expect_a_and_b_settled(root);
  // Settled once: a second start finds nothing to do.
  auto again = receipts::recover(root);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// A session writes one round while the round before it still takes its ids: both
// notes of the one peer stand side by side, neither replaces the other, and a start
// settles both.
TEST(ReceivedFileNotes, BothRoundsInFlightFromOnePeerAreSettled) {
  test::TempDir dir;
  const stdfs::path root = dir.path();
  stdfs::create_directories(root / ".tarv/states");
  EXPECT_NE(receipts::note_path(root, "peer-a", 0), receipts::note_path(root, "peer-a", 1));
  ASSERT_TRUE(receipts::note_round(root, "peer-a", {{"a.md", kPeerId, sha_hex("a\n")}}, 0));
  ASSERT_TRUE(receipts::note_round(root, "peer-a", {{"b.md", kOtherId, sha_hex("b\n")}}, 1));
  expect_a_and_b_settled(root);
  EXPECT_FALSE(stdfs::exists(receipts::note_path(root, "peer-a", 0)));
  EXPECT_FALSE(stdfs::exists(receipts::note_path(root, "peer-a", 1)));
  // Clearing one slot leaves the other's note in place.
  ASSERT_TRUE(receipts::note_round(root, "peer-a", {{"c.md", kPeerId, sha_hex("c\n")}}, 0));
  ASSERT_TRUE(receipts::note_round(root, "peer-a", {{"d.md", kOtherId, sha_hex("d\n")}}, 1));
  receipts::clear_round(root, "peer-a", 0);
  EXPECT_FALSE(stdfs::exists(receipts::note_path(root, "peer-a", 0)));
  EXPECT_TRUE(stdfs::exists(receipts::note_path(root, "peer-a", 1)));
}

TEST(ReceivedFileNotes, AnUnreadableNoteIsRemovedAndChangesNothing) {
  test::TempDir dir;
  const stdfs::path root = dir.path();
  stdfs::create_directories(root / ".tarv/states");
  test::write_file(root / "a.md", "a\n");
  for (const std::string text : {"", "{", "{\"files\":[{\"path\":\"a.md\"}]}", "[1]"}) {
    SCOPED_TRACE(text);
    test::write_file(receipts::note_path(root, "peer-a"), text);
    auto taken = receipts::recover(root);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->empty());
    EXPECT_EQ(id_of(root, "a.md"), std::nullopt);
    EXPECT_FALSE(stdfs::exists(receipts::note_path(root, "peer-a")));
  }
}

TEST(ReceivedFileNotes, NoNoteIsWrittenThroughALinkedTarvFolder) {
  test::TempDir dir, outside;
  const stdfs::path root = dir.path();
  stdfs::create_directory_symlink(outside.path(), root / ".tarv");
  EXPECT_FALSE(receipts::note_round(root, "peer-a", {{"a.md", kPeerId, sha_hex("a\n")}}));
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
