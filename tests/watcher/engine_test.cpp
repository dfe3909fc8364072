#include "watcher/engine.h"

#include <gtest/gtest.h>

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
    auto h = start(rt.executor(), root, "space-1", std::move(tx), std::make_shared<sync::anti_loop::AntiLoop>(),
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
TEST_F(WatcherEngine, AFileRenameIsAnnouncedOnceBeforeTheWindowCloses) {
  write_file(root / "a.md", "a");
  start_engine(1000ms);
  ASSERT_EQ(next(), WorkspaceEvent(WorkspaceEvent::Created{"a.md"}));
  fs::create_directories(root / "d");
  std::this_thread::sleep_for(1200ms);  // let the folder's own pass go by
  while (next(50ms)) {
  }
  log::Capture capture;
  const auto renamed_at = std::chrono::steady_clock::now();
  fs::rename(root / "a.md", root / "d/b.md");
  EXPECT_EQ(next(), WorkspaceEvent(WorkspaceEvent::Renamed{"a.md", "d/b.md"}));
  EXPECT_LT(std::chrono::steady_clock::now() - renamed_at, 750ms) << "announced only when the window closed";
  auto pass_ran = [&] {
    for (const auto& r : capture.records())
      if (r.message == "[SYNC-INVESTIGATION] Watcher generated 0 events after reconcile") return true;
    return false;
  };
  for (int i = 0; i < 300 && !pass_ran(); ++i) EXPECT_EQ(next(20ms), std::nullopt);
  EXPECT_TRUE(pass_ran()) << "the pass after the rename never ran";
  EXPECT_EQ(next(100ms), std::nullopt);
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
