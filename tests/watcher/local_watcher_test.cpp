#include "watcher/local_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "protocol/frame.h"
#include "test_support/temp_dir.h"
#include "watcher/delta_key.h"
#include "workspace/chunk_manifest.h"
#include "workspace/manifest.h"

namespace tarv::watcher::local_watcher {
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
                          std::make_shared<workspace::RecordingEventSink>(),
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
  // The paths that have an actor in the registry.
  std::set<std::string> registered_paths() {
    return rt.block_on([](SharedActorRegistry registry) -> asio::awaitable<std::set<std::string>> {
      auto op = registry->lock();
      auto locked = co_await std::move(op);
      std::set<std::string> paths;
      for (const auto& [path, actor] : locked.map()) paths.insert(path);
      co_return paths;
    }(ctx.registry));
  }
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

// A file kept whole (too large for one message, or not text) loads no actor and is
// announced only as a new version to go as chunks, alone or in a run of creations, and
// when modified with no actor behind it; nothing about it is a failure. A file that cannot
// be read at all is.
TEST_F(LocalWatcherGates, AFileKeptWholeGetsNoActorAndIsAnnouncedAsChunks) {
  const std::size_t big = protocol::MAX_MESSAGE_BYTES - 1024 - std::string("big.md").size() + 1;
  ASSERT_TRUE(protocol::kept_whole_by_size(big, std::string("big.md").size()));
  ASSERT_FALSE(protocol::kept_whole_by_size(big - 1, std::string("big.md").size()));
  write_file(root / "big.md", std::string(big, 'a'));  // valid text: only the size decides
  write_file(root / "bin.md", std::string("\xff\xfe", 2));
  write_file(root / "small.md", "small\n");
  auto receiver = ctx.broadcast.subscribe();
  auto messages = run({WorkspaceEvent::Created{"big.md"}, WorkspaceEvent::Modified{"big.md"},
                       WorkspaceEvent::Created{"small.md"}, WorkspaceEvent::Created{"big.md"},
                       WorkspaceEvent::Modified{"bin.md"}, WorkspaceEvent::Created{"bin.md"},
                       WorkspaceEvent::Modified{"missing.md"}});
  for (const auto& m : messages) {
    for (const char* path : {"big.md", "bin.md"}) {
      EXPECT_EQ(m.find(std::string("broadcast sent: ") + path), std::string::npos) << m;
      EXPECT_EQ(m.find(std::string("failed for ") + path), std::string::npos) << m;
    }
    EXPECT_EQ(m.find("treating as create"), std::string::npos) << m;
  }
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[WATCHER] read failed for missing.md: "); }),
            1);
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    auto got = receiver.try_recv();
    if (got.empty || got.closed) break;
    if (!got.value) continue;
    keys.push_back(got.value->delta.key);
    if (got.value->delta.key.starts_with("__opaque_update__")) {
      EXPECT_TRUE(got.value->delta.payload.empty());
    }
  }
  const std::string big_update = std::string("__opaque_update__big.md");
  const std::string bin_update = std::string("__opaque_update__bin.md");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), big_update), 3);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), bin_update), 2);
  for (const auto& k : keys) {
    if (k != big_update && k != bin_update) {
      EXPECT_NE(k.find("small.md"), std::string::npos) << k;
    }
  }
  EXPECT_NE(std::find(keys.begin(), keys.end(), std::string("__file_created__small.md")), keys.end());
  EXPECT_EQ(registered_paths(), (std::set<std::string>{"small.md"}));
}

// Files created together are each checked for being kept whole as a file created alone
// is: too large, on record as kept whole (a text file whose chunk record is there), not
// text, also one reached through a linked folder; the others get actors.
TEST_F(LocalWatcherGates, ARunOfCreationsSortsOutTheFilesKeptWhole) {
  const std::size_t big = protocol::MAX_MESSAGE_BYTES;
  write_file(root / "run/big.md", std::string(big, 'a'));
  write_file(root / "run/bin.md", std::string("\xff\xfe", 2));
  write_file(root / "run/recorded.md", "plain text, kept whole all the same\n");
  ASSERT_TRUE(workspace::chunk_manifest::write(root, "run/recorded.md", {workspace::chunk_manifest::ChunkHash{}}));
  write_file(dir.path() / "elsewhere/bin.md", std::string("\xc3", 1));
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");
  write_file(root / "run/text.md", "text\n");
  write_file(root / "run/also.md", "more text\n");
  auto receiver = ctx.broadcast.subscribe();
  auto messages = run({WorkspaceEvent::Created{"run/text.md"}, WorkspaceEvent::Created{"run/big.md"},
                       WorkspaceEvent::Created{"run/bin.md"}, WorkspaceEvent::Created{"run/recorded.md"},
                       WorkspaceEvent::Created{"linked/bin.md"}, WorkspaceEvent::Created{"run/also.md"}});
  std::vector<std::string> opaque;
  for (int i = 0; i < 32; ++i) {
    auto got = receiver.try_recv();
    if (got.empty || got.closed) break;
    if (!got.value) continue;
    const auto key = DeltaKey::parse(got.value->delta.key);
    if (key && key->kind == DeltaKey::Kind::OpaqueUpdate) opaque.push_back(key->path);
  }
  EXPECT_EQ(opaque, (std::vector<std::string>{"run/big.md", "run/bin.md", "run/recorded.md", "linked/bin.md"}));
  EXPECT_EQ(registered_paths(), (std::set<std::string>{"run/also.md", "run/text.md"}));
  for (const auto& m : messages) EXPECT_EQ(m.find("failed"), std::string::npos) << m;
}

// A burst of new files is handled in runs whose actors load side by side; each file must
// still be announced exactly once, created before its history, in arrival order, with an
// identity of its own, and an event of another kind inside the burst keeps its place.
TEST_F(LocalWatcherGates, ABurstOfNewFilesIsAnnouncedOnceEachInArrivalOrder) {
  constexpr int kFiles = 150;  // more than two runs
  constexpr int kDeletedAfter = 100;
  const std::string kGone = "burst/f10.md";
  std::vector<WorkspaceEvent> events;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "burst/f" + std::to_string(i) + ".md";
    write_file(root / rel, "note " + std::to_string(i) + "\n");
    events.push_back(WorkspaceEvent::Created{rel});
    if (i == kDeletedAfter) events.push_back(WorkspaceEvent::Deleted{kGone});
  }
  // The reader takes items as they come, as a peer's writer does; it stops once it has
  // them all or after a quiet while.
  auto receiver = std::make_shared<async::BroadcastReceiver<StampedDelta>>(ctx.broadcast.subscribe());
  auto keys = std::make_shared<std::vector<std::string>>();
  std::promise<std::uint64_t> read_all;
  std::future<std::uint64_t> lagged = read_all.get_future();
  rt.spawn([](std::shared_ptr<async::BroadcastReceiver<StampedDelta>> rx, std::shared_ptr<std::vector<std::string>> out,
              std::promise<std::uint64_t> done, std::size_t want) -> asio::awaitable<void> {
    std::uint64_t lag = 0;
    while (out->size() < want) {
      auto next = rx->recv_for(std::chrono::seconds(20));
      auto got = co_await std::move(next);
      if (!got || got->closed) break;
      lag += got->lagged;
      if (got->value) out->push_back(got->value->delta.key);
    }
    done.set_value(lag);
  }(receiver, keys, std::move(read_all), 2 * kFiles + 1));
  (void)run(std::move(events));
  ASSERT_EQ(lagged.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(lagged.get(), 0u);

  std::map<std::string, std::size_t> at;  // key -> position
  for (std::size_t i = 0; i < keys->size(); ++i) EXPECT_TRUE(at.emplace((*keys)[i], i).second) << (*keys)[i];
  ASSERT_EQ(keys->size(), 2u * kFiles + 1);
  auto pos = [&](std::string_view marker, int i) {
    auto it = at.find(std::string(marker) + "burst/f" + std::to_string(i) + ".md");
    return it == at.end() ? std::size_t(-1) : it->second;
  };
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_NE(pos("__file_created__", i), std::size_t(-1)) << i;
    EXPECT_EQ(pos("__file_update__", i), pos("__file_created__", i) + 1) << i;
    if (i > 0) {
      EXPECT_GT(pos("__file_created__", i), pos("__file_created__", i - 1)) << i;
    }
  }
  const std::size_t deleted = at.at("__file_deleted__" + kGone);
  EXPECT_GT(deleted, pos("__file_update__", kDeletedAfter));
  EXPECT_LT(deleted, pos("__file_created__", kDeletedAfter + 1));

  auto manifest = workspace::SpaceManifest::load(root);
  ASSERT_TRUE(manifest && *manifest);
  std::set<std::string> ids;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "burst/f" + std::to_string(i) + ".md";
    if (rel == kGone) continue;  // its deletion was recorded
    auto it = (*manifest)->files.find(rel);
    ASSERT_NE(it, (*manifest)->files.end()) << rel;
    EXPECT_FALSE(it->second.crdt_id.empty()) << rel;
    EXPECT_TRUE(ids.insert(it->second.crdt_id).second) << rel;
  }
  auto registered = registered_paths();
  EXPECT_EQ(registered.size(), static_cast<std::size_t>(kFiles - 1));
  EXPECT_FALSE(registered.contains(kGone));
}

// A file whose actor is slow to answer (here: not started yet) holds up no other file's
// edit; its own edits, and every event of another kind, wait their turn.
TEST_F(LocalWatcherGates, AFileWhoseActorIsSlowHoldsUpNoOtherFile) {
  write_file(root / "fast.md", "one\n");
  write_file(root / "slow.md", "big\n");
  ASSERT_TRUE(rt.block_on(local_changes::handle_file_created(ctx, "fast.md", std::nullopt)));
  CrdtActorHandle* slow = rt.block_on([](SharedActorRegistry registry) -> asio::awaitable<CrdtActorHandle*> {
    auto op = registry->lock();
    auto locked = co_await std::move(op);
    (void)ActorRegistry::insert(locked.map(), "slow.md", CrdtActorHandle::spawn_paused());
    co_return &locked.map().at("slow.md");
  }(ctx.registry));
  auto receiver = ctx.broadcast.subscribe();
  while (receiver.try_recv().value) {
  }

  write_file(root / "slow.md", "big, rewritten\n");
  write_file(root / "fast.md", "one\ntwo\n");
  auto [tx, rx] = watcher::workspace_event_channel();
  ASSERT_TRUE(tx.try_send(WorkspaceEvent::Modified{"slow.md"}));
  ASSERT_TRUE(tx.try_send(WorkspaceEvent::Modified{"fast.md"}));
  ASSERT_TRUE(tx.try_send(WorkspaceEvent::Deleted{"fast.md"}));
  { auto drop = std::move(tx); }
  auto loop = std::async(std::launch::async, [&, events = std::move(rx)]() mutable {
    rt.block_on(run_event_loop(ctx, std::move(events)));
  });
  std::vector<std::string> keys;
  for (int polls = 0; polls < 500 && keys.empty(); ++polls) {
    if (auto item = receiver.try_recv(); item.value) keys.push_back(item.value->delta.key);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keys, std::vector<std::string>{"fast.md"}) << "the edit of fast.md waited for slow.md's actor";
  // The deletion waits for the modification before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(receiver.try_recv().value);
  slow->start();  // answers: it has loaded nothing
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto item = receiver.try_recv();
  ASSERT_TRUE(item.value);
  EXPECT_EQ(item.value->delta.key, "__file_deleted__fast.md");
}

}  // namespace
}  // namespace tarv::watcher::local_watcher
