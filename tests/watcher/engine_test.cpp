#include "watcher/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/log/log.h"
#include "trash/retention.h"
#include "trash/trash.h"
#include "test_support/temp_dir.h"

namespace tarv::watcher::engine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

struct WatcherEngine : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "space";
  async::Runtime rt{2, 2};
  std::optional<WorkspaceEventReceiver> rx;
  std::optional<WatcherHandle> handle;
  std::optional<async::WatchReceiver<bool>> first_pass;

  void SetUp() override { fs::create_directories(root); }

  void start_engine(std::chrono::milliseconds settle) {
    auto [tx, events] = workspace_event_channel();
    rx.emplace(std::move(events));
    auto [signal, signal_rx] = async::watch<bool>(false);
    first_pass.emplace(signal_rx);
    auto h = start(rt.executor(), root, "space-1", std::move(tx), std::make_shared<watcher::anti_loop::AntiLoop>(),
                   std::move(signal), EngineOptions{settle});
    ASSERT_TRUE(h) << h.error();
    handle.emplace(std::move(*h));
  }

  // The next event, or none after `limit`; a closed channel gives none as well.
  std::optional<WorkspaceEvent> next(std::chrono::milliseconds limit = 3000ms) {
    auto got = rt.block_on(rx->recv_for(limit));
    return got ? *got : std::nullopt;
  }
  bool closed(std::chrono::milliseconds limit = 3000ms) {
    auto got = rt.block_on(rx->recv_for(limit));
    return got && !*got;
  }
};

TEST_F(WatcherEngine, OpeningASpaceRunsAFirstPassAndSignalsIt) {
  write_file(root / "a.md", "a");
  log::Capture capture;
  start_engine(50ms);
  EXPECT_EQ(next(), WorkspaceEvent(WorkspaceEvent::Created{"a.md"}));
  EXPECT_TRUE(first_pass->borrow());
  EXPECT_TRUE(fs::is_directory(root / ".tarv/states"));
  EXPECT_EQ(next(200ms), std::nullopt);
  bool counted = false;
  for (const auto& r : capture.records())
    counted |= r.message == "[SYNC-INVESTIGATION] Watcher generated 1 events after reconcile";
  EXPECT_TRUE(counted);
}

// Nobody applies the announcement to the stored manifest here, as a busy event loop has not
// yet when the pass runs: the pass still does not pair the same rename a second time.
TEST_F(WatcherEngine, AFileRenameIsAnnouncedOnce) {
  write_file(root / "a.md", "a");
  start_engine(300ms);
  ASSERT_EQ(next(), WorkspaceEvent(WorkspaceEvent::Created{"a.md"}));
  fs::create_directories(root / "d");
  std::this_thread::sleep_for(500ms);  // let the folder's own pass go by
  while (next(50ms)) {
  }
  log::Capture capture;
  fs::rename(root / "a.md", root / "d/b.md");
  EXPECT_EQ(next(), WorkspaceEvent(WorkspaceEvent::Renamed{"a.md", "d/b.md"}));
  auto pass_ran = [&] {
    for (const auto& r : capture.records())
      if (r.message == "[SYNC-INVESTIGATION] Watcher generated 0 events after reconcile") return true;
    return false;
  };
  for (int i = 0; i < 300 && !pass_ran(); ++i) EXPECT_EQ(next(20ms), std::nullopt);
  EXPECT_TRUE(pass_ran()) << "the pass after the rename never ran";
  EXPECT_EQ(next(100ms), std::nullopt);
}

// What one burst of changes within the settle window reports once it has settled. A path
// that is renamed away and stands again when the window closes (an editor's save by
// rename) is the same file, edited; a file moved with its folder keeps its record even
// when it is edited at once.
TEST_F(WatcherEngine, ABurstThatPutsAFileBackUnderItsNameIsAnEditOfIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> burst;
    std::vector<WorkspaceEvent> expected;
  };
  const auto rename = [](const fs::path& r, const char* from, const char* to) { fs::rename(r / from, r / to); };
  const std::vector<Case> cases = {
      {"backup renamed away, new file written, backup deleted",
       [&](const fs::path& r) {
         rename(r, "a.md", "a.md~");
         std::this_thread::sleep_for(20ms);  // an editor flushes each step
         write_file(r / "a.md", "a, saved\n");
         std::this_thread::sleep_for(20ms);
         fs::remove(r / "a.md~");
       },
       {WorkspaceEvent::Modified{"a.md"}}},
      {"backup renamed away and kept",
       [&](const fs::path& r) {
         rename(r, "a.md", "a.md~");
         std::this_thread::sleep_for(20ms);
         write_file(r / "a.md", "a, saved\n");
       },
       {WorkspaceEvent::Created{"a.md~"}, WorkspaceEvent::Modified{"a.md"}}},
      {"folder moved, a file in it edited",
       [&](const fs::path& r) {
         rename(r, "f2", "f3");
         std::this_thread::sleep_for(20ms);
         write_file(r / "f3/p.md", "p, more\n");
       },
       {WorkspaceEvent::Renamed{"f2/p.md", "f3/p.md"}, WorkspaceEvent::Modified{"f3/p.md"}}},
      {"two files swapped by renames",
       [&](const fs::path& r) {
         rename(r, "a.md", "b.md");
         rename(r, "c.md", "a.md");
       },
       {WorkspaceEvent::Renamed{"a.md", "b.md"}, WorkspaceEvent::Renamed{"c.md", "a.md"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle.reset();
    fs::remove_all(root);
    write_file(root / "a.md", "a\n");
    write_file(root / "c.md", "c\n");
    write_file(root / "f2/p.md", "p\n");
    start_engine(400ms);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next()) << "the first pass";
    c.burst(root);
    std::vector<WorkspaceEvent> got;
    while (auto e = next(1000ms)) got.push_back(*e);
    EXPECT_EQ(got, c.expected);
  }
}

// Writes 20 ms apart with a settle window twenty times that: on a loaded machine a sleep
// can overshoot by far more than 20 ms, and a gap as long as the window would rightly end
// the burst.
TEST_F(WatcherEngine, ABurstCostsOnePassAndTrashChangesNeedNone) {
  start_engine(400ms);
  EXPECT_TRUE(first_pass && next(300ms) == std::nullopt);
  log::Capture capture;
  for (int i = 0; i < 10; ++i) {
    write_file(root / "a.md", std::string(i + 1, 'x'));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next(), WorkspaceEvent(WorkspaceEvent::Created{"a.md"}));
  EXPECT_EQ(next(300ms), std::nullopt);
  auto passes = [&] {
    int n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with("FS settled, reconciling space: ");
    return n;
  };
  EXPECT_EQ(passes(), 1);

  write_file(root / ".tarv/trash/entry/x.md", "t");
  EXPECT_EQ(next(), WorkspaceEvent(WorkspaceEvent::TrashChanged{}));
  EXPECT_EQ(next(300ms), std::nullopt);
  EXPECT_EQ(passes(), 1);
}

TEST_F(WatcherEngine, DroppingTheHandleEndsTheLoopWithoutAPass) {
  start_engine(300ms);
  EXPECT_EQ(next(600ms), std::nullopt);
  log::Capture capture;
  write_file(root / "a.md", "a");
  std::this_thread::sleep_for(50ms);
  handle.reset();
  EXPECT_TRUE(closed());
  for (const auto& r : capture.records()) EXPECT_FALSE(r.message.starts_with("FS settled")) << r.message;
}

TEST_F(WatcherEngine, OpeningTheSpaceAppliesTrashRetentionOnce) {
  for (const char* name : {"old.bin", "new.bin"}) {
    write_file(root / name, std::string(1'100'000, 'x'));
    ASSERT_TRUE(trash::move_to_trash(root, name, trash::Cause::LocalDelete));
  }
  const trash::Retention before = trash::current_retention();
  trash::set_retention({30, trash::kMinBytes});
  log::Capture capture;
  start_engine(50ms);
  (void)next(500ms);
  trash::set_retention(before);
  auto purged = capture.with_op("trash_retention");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0].message, "[TRASH] deleted for good on opening the space, past retention");
  EXPECT_EQ(purged[0].field("count"), "1");
}

TEST(WatcherEngineStart, AFolderThatCannotBeWatchedIsAnError) {
  TempDir dir;
  async::Runtime rt{1, 1};
  auto [tx, rx] = workspace_event_channel();
  auto h = start(rt.executor(), dir.path() / "missing", "s", std::move(tx), nullptr, std::nullopt);
  EXPECT_FALSE(h);
}

}  // namespace
}  // namespace tarv::watcher::engine
