// Starting sync's load of every file of a space into its actor, and the watcher's first
// pass that follows it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/space_load.h"
#include "test_support/temp_dir.h"
#include "watcher/anti_loop.h"
#include "watcher/reconciler.h"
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
  for (int i = 0; i < 300; ++i) {
    paths.push_back("d" + std::to_string(i % 7) + "/note-" + std::to_string(i) + ".md");
    write_file(root / paths.back(), "note " + std::to_string(i) + "\n");
  }
  paths.push_back("image.bin");
  write_file(root / "image.bin", std::string("\xff\xd8\xff\x00", 4));
  paths.push_back("d0/");  // a folder entry, as the walk lists one
  ASSERT_TRUE(ensure_states_dir(root));

  auto registry = std::make_shared<ActorRegistry>();
  std::size_t saves = 0;
  {
    async::Runtime rt(2, 4);
    log::Capture capture;
    rt.block_on(load_files_into_actors(registry, root, paths, rt.executor()));
    saves = capture.with_op("manifest_serialised").size();
    bool binary_failed = false;
    for (const auto& r : capture.records())
      if (r.message.starts_with("Failed to load file image.bin: ")) binary_failed = true;
    EXPECT_TRUE(binary_failed);
  }
  EXPECT_GE(saves, 1u);
  EXPECT_LE(saves, 4u);

  std::set<std::string> loaded;
  {
    async::Runtime rt(1, 1);
    rt.block_on([](SharedActorRegistry r, std::set<std::string>* out) -> asio::awaitable<void> {
      auto lock = r->lock();
      auto map = co_await std::move(lock);
      for (const auto& [path, handle] : map.map()) out->insert(path);
    }(registry, &loaded));
  }
  EXPECT_EQ(loaded.size(), 300u);
  EXPECT_FALSE(loaded.contains("image.bin"));

  auto stored = SpaceManifest::load(root);
  ASSERT_TRUE(stored && *stored);
  std::set<std::string> ids;
  for (const auto& p : paths) {
    if (p.ends_with('/')) continue;
    const FileMeta& meta = (**stored).files.at(p);
    EXPECT_FALSE(meta.crdt_id.empty()) << p;
    EXPECT_TRUE(meta.last_known_hash.empty()) << p;  // the id alone, until the first pass
    ids.insert(meta.crdt_id);
  }
  EXPECT_EQ(ids.size(), 301u);

  write_file(root / "d3/note-3.md", "note 3, edited after its load\n");
  SpaceManifest copy{.space_id = "space-1"};
  watcher::reconciler::ReconcileMemory memory;
  anti_loop::AntiLoop anti_loop;
  auto events = watcher::reconciler::reconcile_space(root, copy, &anti_loop, memory);
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, std::vector<watcher::WorkspaceEvent>{watcher::WorkspaceEvent::Modified{"d3/note-3.md"}});
  auto after = SpaceManifest::load(root);
  ASSERT_TRUE(after && *after);
  for (const auto& p : paths) {
    if (!p.ends_with('/')) {
      EXPECT_FALSE((**after).files.at(p).content_hash.empty()) << p;
    }
  }
}

}  // namespace
}  // namespace tarv::sync::manager
