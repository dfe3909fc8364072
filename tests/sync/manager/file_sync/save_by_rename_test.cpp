// Editors that save by rename (move the file to a backup name, write a new one, often
// delete the backup) and moves of a folder followed at once by an edit, between two real
// device processes. The file keeps its id and its history through every such save, the
// peer learns an edit and nothing else (no deletion, nothing in its trash), and edits made
// on both devices at once merge instead of splitting into conflict copies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "sync/manager/file_sync/space_files.h"
#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Node = test::SyncNode;

std::size_t trash_entries(const stdfs::path& root) {
  std::error_code ec;
  std::size_t n = 0;
  for (stdfs::directory_iterator it(root / ".tarv/trash", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t deletion_records(const stdfs::path& root) {
  auto m = workspace::SpaceManifest::load(root);
  return m && *m ? (**m).deleted.size() : 0;
}

// One save of `text` into `rel` as an editor that saves by rename does it.
struct SaveStyle {
  const char* name;
  bool backup_kept;
  friend void PrintTo(const SaveStyle& style, std::ostream* out) { *out << style.name; }
};

// An editor takes a moment between the steps (it flushes each to disk), far less than
// the settle window, but enough for the watcher to see each step on its own.
void save_by_rename(const stdfs::path& space, const std::string& rel, const std::string& text, bool backup_kept) {
  const stdfs::path file = space / rel, backup = space / (rel + "~");
  stdfs::rename(file, backup);
  std::this_thread::sleep_for(20ms);
  test::write_file(file, text);
  std::this_thread::sleep_for(20ms);
  if (!backup_kept) stdfs::remove(backup);
}

struct TwoDevices : ::testing::Test {
  test::TempDir dir;
  Node a{dir.path() / "a"}, b{dir.path() / "b"};

  // Both running and holding `rel` with `text`, under one id.
  void start_with(const std::string& rel, const std::string& text) {
    a.write(rel, text);
    // A settle window of some length, so that a loaded machine still fits a save in it.
    ASSERT_NO_FATAL_FAILURE(a.start({}, {"--settle-ms", "400"}));
    ASSERT_NO_FATAL_FAILURE(b.start({a.address}, {"--settle-ms", "400"}));
    ASSERT_TRUE(eventually([&] { return b.read(rel) == text; }));
    ASSERT_TRUE(eventually([&] { return ids_of(a.space)[rel] != "" && ids_of(a.space)[rel] == ids_of(b.space)[rel]; }));
    std::this_thread::sleep_for(600ms);  // past the settle window of the arrival's own events
  }
  void TearDown() override {
    if (HasFailure()) {
      a.stop();
      b.stop();
      std::fprintf(stderr, "--- a ---\n%s\n--- b ---\n%s\n", a.log_text().c_str(), b.log_text().c_str());
    }
  }
};

struct SavesByRename : TwoDevices, ::testing::WithParamInterface<SaveStyle> {};

TEST_P(SavesByRename, KeepTheFileIdAndSendNoDeletion) {
  const SaveStyle style = GetParam();
  std::string text = "# notes\n";
  ASSERT_NO_FATAL_FAILURE(start_with("notes.md", text));
  const std::string id = ids_of(a.space)["notes.md"];
  for (int save = 1; save <= 3; ++save) {
    text += "line " + std::to_string(save) + "\n";
    save_by_rename(a.space, "notes.md", text, style.backup_kept);
    ASSERT_TRUE(eventually([&] { return b.read("notes.md") == text; })) << "save " << save << ": " << b.read("notes.md");
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_EQ(ids_of(a.space)["notes.md"], id);
  EXPECT_EQ(ids_of(b.space)["notes.md"], id);
  EXPECT_EQ(trash_entries(b.space), 0u);
  EXPECT_EQ(deletion_records(b.space), 0u);
  EXPECT_EQ(deletion_records(a.space), 0u);
  if (style.backup_kept) {
    // The backup is a file of its own, with an id of its own.
    EXPECT_TRUE(eventually([&] { return files_of(b.space) == files_of(a.space); }));
    EXPECT_NE(ids_of(a.space)["notes.md~"], id);
  } else {
    EXPECT_EQ(files_of(b.space), (std::map<std::string, std::string>{{"notes.md", text}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Editors, SavesByRename,
                         ::testing::Values(SaveStyle{"BackupDeleted", false}, SaveStyle{"BackupKept", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoDevices, EditsOnBothDevicesAcrossASaveByRenameMerge) {
  ASSERT_NO_FATAL_FAILURE(start_with("notes.md", "first\nmiddle\nlast\n"));
  // B edits the first line while apart; A saves its edit of the last by rename meanwhile.
  b.stop();
  b.write("notes.md", "first, from b\nmiddle\nlast\n");
  save_by_rename(a.space, "notes.md", "first\nmiddle\nlast, from a\n", false);
  std::this_thread::sleep_for(1000ms);  // A has taken its save in
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}, {"--settle-ms", "400"}));
  const std::string merged = "first, from b\nmiddle\nlast, from a\n";
  EXPECT_TRUE(eventually([&] { return a.read("notes.md") == merged && b.read("notes.md") == merged; }))
      << "a: " << a.read("notes.md") << "b: " << b.read("notes.md");
  EXPECT_EQ(files_of(a.space).size(), 1u);
  EXPECT_EQ(files_of(b.space).size(), 1u);
  EXPECT_EQ(ids_of(a.space), ids_of(b.space));
}

TEST_F(TwoDevices, AFolderMovedAndAFileInItEditedAtOnceKeepsTheFileId) {
  ASSERT_NO_FATAL_FAILURE(start_with("f2/p.md", "p\n"));
  const std::string id = ids_of(a.space)["f2/p.md"];
  stdfs::rename(a.space / "f2", a.space / "f3");
  test::write_file(a.space / "f3/p.md", "p\nmore\n");
  EXPECT_TRUE(eventually([&] { return b.read("f3/p.md") == "p\nmore\n" && !stdfs::exists(b.space / "f2/p.md"); }));
  EXPECT_EQ(ids_of(a.space), (std::map<std::string, std::string>{{"f3/p.md", id}}));
  EXPECT_TRUE(eventually([&] { return ids_of(b.space) == ids_of(a.space); }));
  EXPECT_EQ(trash_entries(b.space), 0u);
  EXPECT_EQ(deletion_records(b.space), 0u);
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
