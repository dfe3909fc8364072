/*
 * Runs a real watcher over a temporary tree and checks which events its callback delivers. The
 * tests change files, and Recorder collects the events under a mutex so that a test can wait for
 * the one it needs. Since the absence of an event cannot be waited for, such tests write a marker
 * file last, wait for its event and then search everything recorded. The watcher must be destroyed
 * before the Recorder, because the callback points into it.
 */
#include "platform/fsnotify/fsnotify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "test_support/temp_dir.h"

namespace tarv::fsnotify {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Collects what the watcher delivers; waits (bounded) for a matching event.
class Recorder {
 public:
  // The returned callback captures this, so the Recorder must stay alive and in place as long as
  // the watcher can call it. Error results are dropped, so a watcher failure shows up only as a
  // wait that times out.
  Callback callback() {
    return [this](Result<Event> r) {
      if (!r) return;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*r));
      cv_.notify_all();
    };
  }

  // Looks through everything recorded since the last clear, so an event that arrived before the
  // call counts too. It returns the first match in order of arrival, or nothing once the limit has
  // passed. The predicate runs with mu_ held and must not call back into the Recorder, which would
  // lock the mutex a second time.
  template <class Pred>
  std::optional<Event> wait_for(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

  // Returns a copy, so a test can loop over it without the lock while more events come in.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Compares only the first path of an event, and the whole path: an event for a folder does not
// match a file inside it.
auto about(const fs::path& p) {
  return [p](const Event& e) { return !e.paths.empty() && e.paths[0] == p; };
}
auto about(const fs::path& p, EventKind kind) {
  return [p, kind](const Event& e) { return e.kind == kind && !e.paths.empty() && e.paths[0] == p; };
}

// Member order matters: members are destroyed in reverse, so the watcher goes first, then the
// Recorder its callback uses, and the temporary folder last.
struct WatchedTree : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "space";
  Recorder rec;
  std::unique_ptr<Watcher> watcher;

  void SetUp() override {
    fs::create_directories(root / "sub");
    auto w = Watcher::create(rec.callback());
    ASSERT_TRUE(w) << w.error();
    watcher = std::move(*w);
    ASSERT_TRUE(watcher->watch_recursive(root));
  }
};

TEST_F(WatchedTree, WritesInExistingAndNewFoldersAreReportedWithAbsolutePaths) {
  write_file(root / "sub" / "a.md", "x");
  EXPECT_TRUE(rec.wait_for(about(root / "sub" / "a.md", EventKind::access_of(AccessKind::Close, AccessMode::Write))));

  // A folder made and filled at once: its file shows up, and later writes inside are seen.
  write_file(root / "new" / "deep" / "b.md", "y");
  EXPECT_TRUE(rec.wait_for(about(root / "new" / "deep" / "b.md")));
  rec.clear();
  write_file(root / "new" / "deep" / "c.md", "z");
  EXPECT_TRUE(rec.wait_for(about(root / "new" / "deep" / "c.md", EventKind::create())));

  fs::remove(root / "new" / "deep" / "c.md");
  EXPECT_TRUE(rec.wait_for(about(root / "new" / "deep" / "c.md", EventKind::remove())));
}

TEST_F(WatchedTree, RenameHalvesShareTheirCookie) {
  write_file(root / "a.md", "x");
  fs::rename(root / "a.md", root / "sub" / "b.md");
  auto from = rec.wait_for(about(root / "a.md", EventKind::rename_of(RenameMode::From)));
  auto to = rec.wait_for(about(root / "sub" / "b.md", EventKind::rename_of(RenameMode::To)));
  ASSERT_TRUE(from && to);
  // Both halves must carry a tracker. Comparing the optionals themselves would let two empty ones
  // pass as equal.
  ASSERT_TRUE(from->tracker && to->tracker);
  EXPECT_EQ(*from->tracker, *to->tracker);
}

TEST_F(WatchedTree, RenamedFolderKeepsItsWatchesUnderTheNewName) {
  fs::create_directories(root / "sub" / "inner");
  write_file(root / "sub" / "inner" / "x.md", "1");
  ASSERT_TRUE(rec.wait_for(about(root / "sub" / "inner" / "x.md")));
  fs::rename(root / "sub", root / "moved");
  ASSERT_TRUE(rec.wait_for(about(root / "moved", EventKind::rename_of(RenameMode::To))));
  // The rename itself reports the old path, which the loop below would take for a stale name.
  rec.clear();
  write_file(root / "moved" / "inner" / "x.md", "2");
  // The write is two levels below root, so the new name must have reached the watch on inner as
  // well as the one on the renamed folder.
  EXPECT_TRUE(rec.wait_for(about(root / "moved" / "inner" / "x.md", EventKind::modify_of(ModifyKind::Data))));
  for (const auto& e : rec.events())
    for (const auto& p : e.paths) EXPECT_FALSE(p.native().starts_with((root / "sub").native())) << p;
}

TEST_F(WatchedTree, FolderMovedInIsReportedAndWatchedFolderMovedOutIsForgotten) {
  fs::path outside = dir.path() / "outside";
  write_file(outside / "pack" / "one.md", "1");
  write_file(outside / "pack" / "two" / "three.md", "3");
  fs::rename(outside / "pack", root / "pack");
  EXPECT_TRUE(rec.wait_for(about(root / "pack", EventKind::rename_of(RenameMode::To))));
  // Both files were written before the move, so no file was created under root. These events have
  // to come from the watcher looking through the folder that moved in.
  EXPECT_TRUE(rec.wait_for(about(root / "pack" / "one.md", EventKind::create())));
  EXPECT_TRUE(rec.wait_for(about(root / "pack" / "two" / "three.md", EventKind::create())));
  write_file(root / "pack" / "two" / "four.md", "4");
  EXPECT_TRUE(rec.wait_for(about(root / "pack" / "two" / "four.md", EventKind::create())));

  fs::rename(root / "pack", outside / "gone");
  ASSERT_TRUE(rec.wait_for(about(root / "pack", EventKind::rename_of(RenameMode::From))));
  std::this_thread::sleep_for(100ms);  // past the wait for a pairing half
  rec.clear();
  write_file(outside / "gone" / "two" / "late.md", "x");
  // Written after late.md, so that a wrongly kept watch has had its chance to report that file by
  // the time the marker's event is seen.
  write_file(root / "marker.md", "m");
  ASSERT_TRUE(rec.wait_for(about(root / "marker.md")));
  for (const auto& e : rec.events())
    for (const auto& p : e.paths) EXPECT_NE(p.filename(), "late.md") << p;
}

TEST_F(WatchedTree, SymbolicLinksToOutsideFoldersAreNotFollowed) {
  fs::path outside = dir.path() / "elsewhere";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "link");
  // Waiting here lets the watcher deal with the link before anything is written behind it.
  ASSERT_TRUE(rec.wait_for(about(root / "link", EventKind::create())));
  write_file(outside / "secret.md", "s");
  write_file(root / "marker.md", "m");
  ASSERT_TRUE(rec.wait_for(about(root / "marker.md")));
  for (const auto& e : rec.events())
    for (const auto& p : e.paths) EXPECT_NE(p.filename(), "secret.md") << p;
}

// A skipped folder, there at the start or made later, is not watched, nor what lies below
// it; its own creation is still reported by its parent, and its siblings stay watched.
TEST(FsnotifyWatcher, FoldersTheFilterSkipsAreNeitherWatchedNorDescended) {
  TempDir dir;
  const fs::path root = dir.path() / "space";
  fs::create_directories(root / "quiet" / "below");
  fs::create_directories(root / "loud");
  Recorder rec;
  // Built by hand because the WatchedTree fixture already watches root in its SetUp, before a
  // filter could be set.
  auto w = Watcher::create(rec.callback());
  ASSERT_TRUE(w) << w.error();
  (*w)->skip_folders([](const fs::path& p) { return p.filename() == "quiet" || p.filename() == "later"; });
  ASSERT_TRUE((*w)->watch_recursive(root));

  write_file(root / "quiet" / "a.md", "x");
  write_file(root / "quiet" / "below" / "b.md", "x");
  fs::create_directories(root / "loud" / "later" / "deep");
  EXPECT_TRUE(rec.wait_for(about(root / "loud" / "later", EventKind::create())));
  write_file(root / "loud" / "later" / "c.md", "x");
  write_file(root / "loud" / "later" / "deep" / "d.md", "x");
  write_file(root / "loud" / "e.md", "x");
  ASSERT_TRUE(rec.wait_for(about(root / "loud" / "e.md", EventKind::access_of(AccessKind::Close, AccessMode::Write))));
  for (const auto& e : rec.events())
    for (const auto& p : e.paths) {
      // The added slash lets an event about the skipped folder itself pass: "loud/later" is
      // allowed, "loud/later/c.md" is not.
      EXPECT_FALSE(p.native().starts_with((root / "quiet").native() + "/")) << p;
      EXPECT_FALSE(p.native().starts_with((root / "loud" / "later").native() + "/")) << p;
    }
}

TEST(FsnotifyWatcher, RefusesWhatIsNotAFolderAndStopsCallingBackWhenDestroyed) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // Shared with the callback, so that the use count tells whether the callback still exists.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto w = Watcher::create([calls](Result<Event>) { ++*calls; });
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->watch_recursive(dir.path() / "file"));
  EXPECT_FALSE((*w)->watch_recursive(dir.path() / "missing"));
  ASSERT_TRUE((*w)->watch_recursive(dir.path()));
  // The arrow on the result reaches the unique_ptr, so this destroys the watcher; calls on the
  // watcher itself go through (*w)->.
  w->reset();
  EXPECT_EQ(calls.use_count(), 1);  // the callback went with the watcher
  write_file(dir.path() / "after", "x");
  EXPECT_EQ(*calls, 0);
}

}  // namespace
}  // namespace tarv::fsnotify
