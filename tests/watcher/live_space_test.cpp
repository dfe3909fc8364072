// The whole road of a local change in a real folder: notifications, settle window,
// reconcile pass, local watcher, handlers with real CRDT actors, broadcast and events.
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "protocol/message.h"
#include "test_support/temp_dir.h"
#include "watcher/engine.h"
#include "watcher/local_watcher.h"

namespace tarv::watcher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::watcher::ActorRegistry;
using tarv::watcher::DeltaReplayRing;
using tarv::watcher::LocalWatcherContext;
using tarv::watcher::StampedDelta;
using test::read_file;
using test::TempDir;
using test::write_file;
using Keys = std::vector<std::string>;

// Holds both ends of the road: the engine sends workspace events to the event loop, which shares
// the registry, credits, sink, broadcast and ring with the test, and `peer` listens to the
// broadcast. Members are destroyed in reverse order, so the handle and the receivers go before the
// runtime.
struct LiveSpace : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "space";
  async::Runtime rt{2, 4};
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();
  std::shared_ptr<workspace::RecordingEventSink> sink = std::make_shared<workspace::RecordingEventSink>();
  tarv::watcher::LocalChangeSender broadcast = tarv::watcher::local_change_broadcast();
  std::shared_ptr<DeltaReplayRing> ring = std::make_shared<DeltaReplayRing>();
  std::shared_ptr<ActorRegistry> registry = std::make_shared<ActorRegistry>();
  std::optional<async::BroadcastReceiver<StampedDelta>> peer;
  std::optional<engine::WatcherHandle> handle;
  std::optional<async::OneShotReceiver<bool>> loop_ended;

  void SetUp() override { fs::create_directories(root / ".tarv/states"); }
  void TearDown() override { stop(); }

  std::uint64_t recorded() {
    // The event loop runs on the runtime's threads and shares this ring, so the count is read
    // under its mutex.
    std::lock_guard lock(ring->mu);
    return ring->recorded_total;
  }

  // As the sync manager starts a space: every file loaded into its actor, then the engine
  // and the local watcher.
  void start() {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root).string();
      // Paths are relative to the root, so this leaves out `.tarv` with everything in it, and
      // hidden files at the top.
      if (!e.is_regular_file() || rel.starts_with(".")) continue;
      // The coroutine hands its error out as text because an ASSERT contains a plain `return`,
      // which a coroutine cannot have. The registry may be passed by reference, as block_on waits
      // for the end.
      std::string error = rt.block_on([](ActorRegistry& r, std::string rel, std::string full) -> asio::awaitable<std::string> {
        auto op = tarv::watcher::spawn_crdt_actor(std::nullopt, r, rel, full);
        auto spawned = co_await std::move(op);
        co_return spawned ? std::string() : spawned.error();
      }(*registry, rel, e.path().string()));
      ASSERT_EQ(error, "");
    }
    auto [tx, rx] = workspace_event_channel();
    // Subscribed before the loop and the engine start, so no item of the first pass can come
    // before there is a receiver.
    peer.emplace(broadcast.subscribe());
    LocalWatcherContext ctx{"space-1", root.string(), registry, anti_loop, sink, broadcast, ring};
    auto [ended, ended_rx] = async::oneshot<bool>();
    loop_ended.emplace(std::move(ended_rx));
    // Everything is passed as a parameter and not captured: parameters live in the coroutine's
    // frame, while captures would die with the temporary lambda.
    rt.spawn([](LocalWatcherContext c, WorkspaceEventReceiver r, async::OneShotSender<bool> done) -> asio::awaitable<void> {
      auto loop = tarv::watcher::local_watcher::run_event_loop(std::move(c), std::move(r));
      co_await std::move(loop);
      done.send(true);
    }(std::move(ctx), std::move(rx), std::move(ended)));
    auto [signal, signal_rx] = async::watch<bool>(false);
    auto h = engine::start(rt.executor(), root, "space-1", std::move(tx), anti_loop, std::move(signal),
                           engine::EngineOptions{100ms});
    ASSERT_TRUE(h) << h.error();
    handle.emplace(std::move(*h));
    // Waits up to 100 * 20 ms, about two seconds, for the first pass, so that a test's changes
    // come after it and are not part of it.
    for (int i = 0; i < 100 && !signal_rx.borrow(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(signal_rx.borrow());
  }

  void stop() {
    // The order matters. Dropping the handle ends the engine and closes the event channel, which
    // lets the event loop return and send `ended`. Waiting for that first would block. A second
    // call finds the members empty and does nothing, as when TearDown follows a test that has
    // stopped already.
    handle.reset();
    if (loop_ended) {
      EXPECT_TRUE(loop_ended->recv_blocking());
      loop_ended.reset();
    }
    peer.reset();
  }

  // Every item a peer's writer sees: the first `expected` however late they come (up to
  // `limit`; a busy machine can hold a pass back for longer than any quiet window), then
  // whatever follows until nothing more comes for `quiet`, so an extra item still shows.
  std::vector<StampedDelta> items_until_quiet(std::size_t expected = 0, std::chrono::milliseconds quiet = 500ms,
                                              std::chrono::milliseconds limit = 20s) {
    std::vector<StampedDelta> items;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < 100'000; ++round) {
      auto wait = std::chrono::steady_clock::duration(quiet);
      // While items are missing, the wait is the time left until one common deadline, but never
      // shorter than `quiet`. With two expected, both may take 20 s together; after that, 500 ms
      // without an item ends the loop.
      if (items.size() < expected) wait = std::max(wait, deadline - std::chrono::steady_clock::now());
      auto got = rt.block_on(peer->recv_for(wait));
      if (!got || got->closed) return items;
      // A receiver that lagged has lost items, and the list would be incomplete without showing
      // it.
      EXPECT_EQ(got->lagged, 0u);
      if (got->value) items.push_back(std::move(*got->value));
    }
    ADD_FAILURE() << "the items never stopped coming";
    return items;
  }
  Keys keys_until_quiet(std::size_t expected = 0) {
    Keys keys;
    for (auto& i : items_until_quiet(expected)) keys.push_back(i.delta.key);
    return keys;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : sink->events()) names.push_back(e.name);
    return names;
  }
};

TEST_F(LiveSpace, EachKindOfChangeGivesItsItemsOnceAndOwnWritesGiveNone) {
  write_file(root / "a.md", "hello\n");
  write_file(root / "dir/x.md", "x\n");
  write_file(root / "dir/y.md", "y\n");
  start();
  EXPECT_EQ(keys_until_quiet(), Keys{});  // loading and the first pass change nothing

  write_file(root / "new.md", "fresh\n");
  // A new file gives two items: the creation with its whole content, then an update for the same
  // path.
  auto created = items_until_quiet(2);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].delta.key, "__file_created__new.md");
  EXPECT_EQ(created[1].delta.key, "__file_update__new.md");
  auto decoded = tarv::protocol::SyncMessage::decode(created[0].delta.payload);
  ASSERT_TRUE(decoded);
  const auto* fc = decoded->message.get_if<tarv::protocol::SyncMessage::FileCreated>();
  ASSERT_TRUE(fc);
  EXPECT_EQ(std::string(fc->content.begin(), fc->content.end()), "fresh\n");
  EXPECT_TRUE(fc->file_id && fc->history);

  write_file(root / "new.md", "fresh\nmore\n");
  EXPECT_EQ(keys_until_quiet(1), Keys{"new.md"});

  fs::rename(root / "new.md", root / "renamed.md");
  // The key carries the old name; the new one is looked up in the manifest below.
  EXPECT_EQ(keys_until_quiet(1), Keys{"__file_renamed__new.md"});
  auto manifest = workspace::SpaceManifest::load(root);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_TRUE((*manifest)->files.contains("renamed.md"));
  // The `renamed` map is keyed by crdt_id, so the id is first looked up under the new name.
  EXPECT_EQ((*manifest)->renamed.at((*manifest)->files.at("renamed.md").crdt_id).from, "new.md");

  fs::rename(root / "dir", root / "dir2");
  // A moved folder is announced as a rename of each file in it, with no item for the folder
  // itself.
  EXPECT_EQ(keys_until_quiet(2), (Keys{"__file_renamed__dir/x.md", "__file_renamed__dir/y.md"}));

  fs::remove(root / "renamed.md");
  EXPECT_EQ(keys_until_quiet(1), Keys{"__file_deleted__renamed.md"});

  fs::path outside = dir.path() / "outside";
  write_file(outside / "pack/one.md", "1\n");
  write_file(outside / "pack/deep/two.md", "2\n");
  fs::rename(outside / "pack", root / "pack");
  // Two files give two items each. The order follows the paths, so `pack/deep/two.md` comes before
  // `pack/one.md`.
  EXPECT_EQ(keys_until_quiet(4), (Keys{"__file_created__pack/deep/two.md", "__file_update__pack/deep/two.md",
                                      "__file_created__pack/one.md", "__file_update__pack/one.md"}));

  // An editor's save: the new text goes to a hidden temporary file renamed over the file.
  write_file(root / ".a.md.tmp", "hello\nedited\n");
  fs::rename(root / ".a.md.tmp", root / "a.md");
  EXPECT_EQ(keys_until_quiet(1), Keys{"a.md"});

  // Our own writes: a credit alone (the local watcher drops the event), and a credit with
  // the written hash (the pass itself sees no edit).
  anti_loop->issue_credit((root / "a.md").string());
  // The credit has to be there before the write, since the notification could otherwise arrive
  // first and pass for an outside change.
  write_file(root / "a.md", "hello\nfrom a peer\n");
  EXPECT_EQ(keys_until_quiet(), Keys{});
  const fs::path x = root / "dir2/x.md";
  anti_loop->issue_credit(x.string());
  write_file(x, "peer wrote this\n");
  // The hash is taken from the file on disk, so it can be recorded only after the write. The
  // settle window of 100 ms leaves time for that before the pass.
  anti_loop->record_written_hash(x.string(), *hash::fast_hash(x, 16));
  EXPECT_EQ(keys_until_quiet(), Keys{});
  // A credit left over would swallow the next real edit of the file.
  EXPECT_EQ(anti_loop->outstanding((root / "a.md").string()), 0u);
  EXPECT_EQ(anti_loop->outstanding(x.string()), 0u);

  // Nine events: `new.md` created, edited and renamed, two renames from `dir`, one deletion, two
  // creations from `pack` and the edit of `a.md`. The `__file_update__` items and our own writes
  // add none.
  EXPECT_EQ(event_names(),
            (Keys{"sync-file-created", "sync-crdt-update", "sync-file-renamed", "sync-file-renamed", "sync-file-renamed",
                  "sync-file-deleted", "sync-file-created", "sync-file-created", "sync-crdt-update"}));
}

// The same with 1,000 files runs in bench/unpack.sh, in a Release build.
TEST_F(LiveSpace, ACopiedTreeIsAnnouncedFileByFileOnce) {
  start();
  fs::path source = dir.path() / "source";
  constexpr int kFiles = 200;
  // The last digit of the number picks the folder, so `f13.md` lies in `d3` and `f199.md` in `d9`.
  for (int i = 0; i < kFiles; ++i) write_file(source / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".md"), "n\n");
  const std::uint64_t before = ring->recorded_total;
  ASSERT_EQ(std::system(("cp -r '" + source.string() + "' '" + (root / "copy").string() + "'").c_str()), 0);
  std::map<std::string, int> seen;
  // Each file gives two keys, so 400 different ones are awaited, over at most 600 rounds of 100 ms
  // or more. The loop stops once they have been seen, and the call after it catches late repeats.
  for (int i = 0; i < 600 && seen.size() < 2 * kFiles; ++i)
    for (auto& item : items_until_quiet(0, 100ms)) ++seen[item.delta.key];
  for (auto& item : items_until_quiet()) ++seen[item.delta.key];
  // The ring's count also includes repeats, so together with the number of different keys it shows
  // that nothing was recorded twice.
  EXPECT_EQ(recorded() - before, 2u * kFiles);
  EXPECT_EQ(seen.size(), 2u * kFiles);
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
  EXPECT_TRUE(seen.contains("__file_created__copy/d3/f13.md"));
  EXPECT_TRUE(seen.contains("__file_update__copy/d9/f199.md"));
}

TEST_F(LiveSpace, ChangesMadeWhileStoppedComeWithTheFirstPassInOrder) {
  write_file(root / "a.md", "a\n");
  write_file(root / "b.md", "b\n");
  write_file(root / "c.md", "c\n");
  start();
  EXPECT_EQ(keys_until_quiet(), Keys{});
  stop();
  registry = std::make_shared<ActorRegistry>();

  write_file(root / "a.md", "a edited while stopped\n");
  fs::remove(root / "b.md");
  fs::rename(root / "c.md", root / "d.md");
  write_file(root / "e.md", "e\n");

  // The engine alone: what the first pass reports, in its order.
  auto [tx, rx] = workspace_event_channel();
  // No event loop runs this time and no signal is passed; the test reads the channel itself.
  auto h = engine::start(rt.executor(), root, "space-1", std::move(tx), anti_loop, std::nullopt,
                         engine::EngineOptions{100ms});
  ASSERT_TRUE(h);
  // The four events however late the pass comes, then a quiet second for any extra.
  std::vector<WorkspaceEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int round = 0; round < 100; ++round) {
    auto wait = std::chrono::steady_clock::duration(1000ms);
    if (events.size() < 4) wait = std::max(wait, deadline - std::chrono::steady_clock::now());
    auto got = rt.block_on(rx.recv_for(wait));
    // Ends on a timeout as well as on a closed channel.
    if (!got || !*got) break;
    events.push_back(**got);
  }
  // The rename comes first, then the deletion, the creation and the edit. The move of `c.md` is
  // paired into one Renamed, so it shows up neither as a deletion of `c.md` nor as a creation of
  // `d.md`.
  EXPECT_EQ(events, (std::vector<WorkspaceEvent>{WorkspaceEvent::Renamed{"c.md", "d.md"}, WorkspaceEvent::Deleted{"b.md"},
                                                 WorkspaceEvent::Created{"e.md"}, WorkspaceEvent::Modified{"a.md"}}));
}

}  // namespace
}  // namespace tarv::watcher
