// Starting sync's load of every file of a space into its actor, and the watcher's first
// pass that follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/actor_client.h"
#include "platform/async/runtime.h"
#include "platform/fs/stamp.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/file_sync.h"
#include "sync/manager/file_sync/manifest_walk.h"
#include "sync/manager/space_load.h"
#include "test_support/temp_dir.h"
#include "watcher/anti_loop.h"
#include "watcher/reconciler.h"
#include "workspace/scan.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::write_file;

// A fresh space: no manifest yet, files written just before the start. Every text file
// gets its actor and every file its own id, the ids are claimed in a few shared manifest
// cycles however many files there are, and the first pass then finds nothing to report but
// the file edited after its load.
TEST(SpaceLoad, AFreshSpaceLoadsInSharedCyclesAndItsFirstPassReportsOnlyALaterEdit) {
  TempDir dir;
  const stdfs::path root = dir.path() / "space";
  std::vector<std::string> paths;
  // Large enough that its load stops at the first block that shows it is no text; written
  // a clock step ahead, so that its load can tell it holds what it read.
  paths.push_back("d1/video.bin");
  write_file(root / "d1/video.bin", std::string(9u << 20, '\xff'));
  std::this_thread::sleep_for(std::chrono::nanoseconds(fs::kFileClockStepNs) + std::chrono::milliseconds(50));
  for (int i = 0; i < 300; ++i) {
    paths.push_back("d" + std::to_string(i % 7) + "/note-" + std::to_string(i) + ".md");
    write_file(root / paths.back(), "note " + std::to_string(i) + "\n");
  }
  paths.push_back("image.bin");
  write_file(root / "image.bin", std::string("\xff\xd8\xff\x00", 4));
  // Text in its first bytes, none further on: refused as the others are.
  paths.push_back("late.bin");
  write_file(root / "late.bin", std::string(8192, 'a') + "\xff");
  // Text whose first bytes end inside a character: loaded.
  paths.push_back("accent.md");
  write_file(root / "accent.md", std::string(4095, 'a') + "\xc3\xa9\n");
  paths.push_back("d0/");  // a folder entry, as the walk lists one
  ASSERT_TRUE(workspace::ensure_states_dir(root));

  auto registry = std::make_shared<watcher::ActorRegistry>();
  std::size_t saves = 0;
  {
    async::Runtime rt(2, 4);
    log::Capture capture;
    rt.block_on(load_files_into_actors(registry, root, paths));
    saves = capture.with_op("manifest_serialised").size();
    std::size_t binary_failed = 0;
    for (const auto& r : capture.records())
      if (r.message.starts_with("Failed to load file image.bin: ") ||
          r.message.starts_with("Failed to load file late.bin: ") ||
          r.message.starts_with("Failed to load file d1/video.bin: "))
        ++binary_failed;
    EXPECT_EQ(binary_failed, 3u);
  }
  EXPECT_GE(saves, 1u);
  EXPECT_LE(saves, 4u);

  std::set<std::string> loaded;
  {
    async::Runtime rt(1, 1);
    rt.block_on([](watcher::SharedActorRegistry r, std::set<std::string>* out) -> asio::awaitable<void> {
      auto lock = r->lock();
      auto map = co_await std::move(lock);
      for (const auto& [path, handle] : map.map()) out->insert(path);
    }(registry, &loaded));
  }
  EXPECT_EQ(loaded.size(), 301u);
  EXPECT_TRUE(loaded.contains("accent.md"));
  EXPECT_FALSE(loaded.contains("late.bin"));
  EXPECT_FALSE(loaded.contains("image.bin"));
  EXPECT_FALSE(loaded.contains("d1/video.bin"));

  auto stored = workspace::SpaceManifest::load(root);
  ASSERT_TRUE(stored && *stored);
  std::set<std::string> ids;
  for (const auto& p : paths) {
    if (p.ends_with('/')) continue;
    const workspace::FileMeta& meta = (**stored).files.at(p);
    EXPECT_FALSE(meta.crdt_id.empty()) << p;
    EXPECT_TRUE(meta.last_known_hash.empty()) << p;  // the id alone, until the first pass
    ids.insert(meta.crdt_id);
  }
  EXPECT_EQ(ids.size(), 304u);

  write_file(root / "d3/note-3.md", "note 3, edited after its load\n");
  workspace::SpaceManifest copy{.space_id = "space-1"};
  watcher::reconciler::ReconcileMemory memory;
  watcher::anti_loop::AntiLoop anti_loop;
  auto events = watcher::reconciler::reconcile_space(root, copy, &anti_loop, memory);
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, std::vector<watcher::WorkspaceEvent>{watcher::WorkspaceEvent::Modified{"d3/note-3.md"}});
  auto after = workspace::SpaceManifest::load(root);
  ASSERT_TRUE(after && *after);
  for (const auto& p : paths) {
    if (!p.ends_with('/')) {
      EXPECT_FALSE((**after).files.at(p).content_hash.empty()) << p;
    }
  }
  EXPECT_EQ((**after).files.at("d1/video.bin").content_hash,
            hash::hex(tarv::workspace::scan::text_content_hash(std::string(9u << 20, '\xff'))));
}

// A file whose actor is registered already keeps that actor: the load starts none for it,
// and the others get theirs.
TEST(SpaceLoad, AFileWithAnActorAlreadyKeepsIt) {
  TempDir dir;
  const stdfs::path root = dir.path() / "space";
  write_file(root / "kept.md", "kept\n");
  write_file(root / "new.md", "new\n");
  ASSERT_TRUE(workspace::ensure_states_dir(root));
  auto registry = std::make_shared<watcher::ActorRegistry>();
  async::Runtime rt(2, 2);
  auto text_of = [&](const std::string& rel) {
    return rt.block_on([](watcher::SharedActorRegistry r, std::string rel) -> asio::awaitable<std::optional<std::string>> {
      std::optional<crdt::actor::RequestSender> sender;
      {
        auto lock = r->lock();
        auto map = co_await std::move(lock);
        sender = watcher::ActorRegistry::sender_of(map.map(), rel);
      }
      if (!sender) co_return std::nullopt;
      auto text = crdt::actor::ActorClient(*sender).document_text();
      auto got = co_await std::move(text);
      co_return got ? std::optional<std::string>(*got) : std::nullopt;
    }(registry, rel));
  };
  rt.block_on([](watcher::SharedActorRegistry r) -> asio::awaitable<void> {
    auto lock = r->lock();
    auto map = co_await std::move(lock);
    (void)watcher::ActorRegistry::insert(map.map(), "kept.md", crdt::actor::CrdtActorHandle::spawn());
  }(registry));
  rt.block_on(load_files_into_actors(registry, root, {"kept.md", "new.md"}));
  EXPECT_EQ(text_of("kept.md"), std::optional<std::string>("")) << "the registered actor was replaced";
  EXPECT_EQ(text_of("new.md"), std::optional<std::string>("new\n"));
}

// The start lists the space instead of walking it: the same entries as the walk, ids given
// to the tracked files that lack one as the walk gives them, and nothing hashed.
// A space with an ignored file, a tracked file without an id, one with an id, and one
// the manifest does not know.
void write_listed_space(const stdfs::path& root) {
  write_file(root / ".tarvignore", "*.log\n");
  write_file(root / "skip.log", "ignored");
  write_file(root / "tracked.md", "tracked, no id yet\n");
  write_file(root / "d/has-id.md", "tracked with its id\n");
  write_file(root / "d/e/new.md", "not tracked\n");
  ASSERT_TRUE(workspace::ensure_states_dir(root));
  workspace::SpaceManifest manifest{.space_id = "space-1"};
  manifest.files["tracked.md"] = workspace::FileMeta{};
  manifest.files["d/has-id.md"] = workspace::FileMeta{.crdt_id = "0a1b2c3d-0000000001"};
  ASSERT_TRUE(manifest.save(root));
}

TEST(SpaceLoad, TheStartsListingIsTheWalkWithoutItsHashes) {
  TempDir dir;
  const stdfs::path root = dir.path() / "space";
  write_listed_space(root);

  const auto listed = file_sync::manifest_walk::build_file_listing(root);
  ASSERT_TRUE(listed) << listed.error();
  const auto walked = file_sync::manifest_walk::build_file_manifest(root);
  ASSERT_TRUE(walked) << walked.error();
  ASSERT_EQ(listed->size(), walked->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto &l = (*listed)[i], &w = (*walked)[i];
    SCOPED_TRACE(w.relative_path);
    EXPECT_EQ(l.relative_path, w.relative_path);
    EXPECT_EQ(l.size, w.size);
    EXPECT_EQ(l.file_id, w.file_id);
    EXPECT_EQ(l.content_hash, protocol::Hash{});
    EXPECT_EQ(l.history_hash, protocol::Hash{});
  }
  std::map<std::string, std::optional<std::string>> ids;
  for (const auto& e : *listed) ids[e.relative_path] = e.file_id;
  EXPECT_TRUE(ids.at("tracked.md").has_value());  // given out by the listing
  EXPECT_EQ(ids.at("d/has-id.md"), "0a1b2c3d-0000000001");
  EXPECT_FALSE(ids.at("d/e/new.md").has_value());  // untracked: the walk gives it none either
  EXPECT_FALSE(ids.contains("skip.log"));
}

// The start takes the ids its listing read: a file the manifest gives an id keeps it,
// every other listed file (tracked without an id, or not tracked) gets one, and each
// listed text file its actor; the ignored file gets neither.
TEST(SpaceLoad, TheStartClaimsIdsForTheListedFilesThatHaveNone) {
  TempDir dir;
  const stdfs::path root = dir.path() / "space";
  write_listed_space(root);

  auto registry = std::make_shared<watcher::ActorRegistry>();
  {
    async::Runtime rt(2, 4);
    rt.block_on(load_space_files(file_sync::make_file_sync_hooks(), registry, root));
    const std::size_t actors = rt.block_on([](watcher::SharedActorRegistry r) -> asio::awaitable<std::size_t> {
      std::size_t n = 0;
      auto lock = r->lock();
      auto map = co_await std::move(lock);
      for (const char* rel : {"tracked.md", "d/has-id.md", "d/e/new.md"})
        if (watcher::ActorRegistry::sender_of(map.map(), rel)) ++n;
      if (watcher::ActorRegistry::sender_of(map.map(), "skip.log")) n += 100;  // ignored: no actor
      co_return n;
    }(registry));
    EXPECT_EQ(actors, 3u);
  }
  auto stored = workspace::read_manifest_shared(root);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->files.at("d/has-id.md").crdt_id, "0a1b2c3d-0000000001");
  EXPECT_FALSE(stored->files.contains("skip.log"));
  std::set<std::string> ids{"0a1b2c3d-0000000001"};
  for (const char* rel : {"tracked.md", "d/e/new.md"}) {
    ASSERT_TRUE(stored->files.contains(rel)) << rel;
    const std::string& id = stored->files.at(rel).crdt_id;
    EXPECT_FALSE(id.empty()) << rel;
    EXPECT_TRUE(ids.insert(id).second) << rel << " shares an id";
  }
}

}  // namespace
}  // namespace tarv::sync::manager
