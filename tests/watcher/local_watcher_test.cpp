#include "watcher/local_watcher.h"

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::manager::local_watcher {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using watcher::WorkspaceEvent;

struct LocalWatcherGates : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "space";
  async::Runtime rt{1, 2};
  LocalWatcherContext ctx{"space-1",
                          root.string(),
                          std::make_shared<ActorRegistry>(),
                          std::make_shared<anti_loop::AntiLoop>(),
                          std::make_shared<RecordingEventSink>(),
                          local_change_broadcast(),
                          std::make_shared<DeltaReplayRing>()};

  void SetUp() override { fs::create_directories(root / ".tarv/states"); }

  // Runs the loop over `events` until the channel closes; gives the log messages.
  std::vector<std::string> run(std::vector<WorkspaceEvent> events) {
    log::Capture capture;
    auto [tx, rx] = watcher::workspace_event_channel();
    for (auto& e : events) EXPECT_TRUE(tx.try_send(std::move(e)));
    { auto drop = std::move(tx); }
    rt.block_on(run_event_loop(ctx, std::move(rx)));
    std::vector<std::string> messages;
    for (const auto& r : capture.records())
      if (r.message.starts_with("[WATCHER]")) messages.push_back(r.message);
    return messages;
  }
  std::string full(const char* rel) { return (root / rel).string(); }
};

TEST_F(LocalWatcherGates, IgnoredPathsAndOwnWritesAreDroppedBeforeAnyHandler) {
  write_file(root / ".tarvignore", "*.tmp\n");
  write_file(root / "a.md", "a");
  write_file(root / "b.md", "b");
  ctx.anti_loop->issue_credit(full("x.tmp"));  // ignored first: this credit stays
  ctx.anti_loop->issue_credit(full("b.md"));   // a rename credited for its new path only
  ctx.anti_loop->issue_credit(full("old.md"));
  auto messages = run({WorkspaceEvent::TrashChanged{}, WorkspaceEvent::Created{"x.tmp"},
                       WorkspaceEvent::Renamed{"y.tmp", "a2.md"}, WorkspaceEvent::Renamed{"old.md", "b.md"},
                       WorkspaceEvent::Modified{"a.md"}});
  const std::vector<std::string> expected = {
      "[WATCHER] event loop started for space 'space-1' at '" + root.string() + "'",
      "[WATCHER] ignored by .tarvignore: x.tmp",
      "[WATCHER] ignored by .tarvignore: y.tmp -> a2.md",
      "[WATCHER] suppressed (anti-loop): old.md -> b.md",
      "[WATCHER] file modified: a.md",
      "[WATCHER] no CRDT actor for a.md, treating as create",
      "[WATCHER] file created: a.md",
      "[WATCHER] file-created broadcast sent: a.md",
      "[WATCHER] event loop ended for space 'space-1'",
  };
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(ctx.anti_loop->outstanding(full("x.tmp")), 1u);
  EXPECT_EQ(ctx.anti_loop->outstanding(full("old.md")), 0u);
  EXPECT_EQ(ctx.anti_loop->outstanding(full("b.md")), 0u);
}

TEST_F(LocalWatcherGates, AModifiedFileThatIsNotTextIsDroppedWithAWarning) {
  write_file(root / "bin.md", std::string("\xff\xfe", 2));
  auto messages = run({WorkspaceEvent::Modified{"bin.md"}, WorkspaceEvent::Modified{"missing.md"}});
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_TRUE(messages[2].starts_with("[WATCHER] read failed for bin.md: ")) << messages[2];
  EXPECT_TRUE(messages[4].starts_with("[WATCHER] read failed for missing.md: ")) << messages[4];
}

}  // namespace
}  // namespace tarv::sync::manager::local_watcher
