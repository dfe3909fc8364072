// The deletion retention pass that ends a file handshake, on a space's stored manifest:
// the peer's confirmations noted, the records every member confirmed a week ago
// forgotten, and a space with nothing to change left exactly as it is.
#include "sync/manager/file_sync/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "workspace/manifest.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kDay = 86'400;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A space whose members are `members`, and its context as the session with `peer` has it.
FileSyncContext retention_space(const stdfs::path& root, std::vector<std::string> members, std::string peer) {
  workspace::WorkspaceConfig config;
  config.id = "space-1";
  config.name = "Notes";
  config.created_at = "2026-01-01T00:00:00Z";
  config.sync = workspace::SyncConfig{.enabled = true, .trusted_peers = std::move(members)};
  if (auto saved = config.save(root); !saved) ADD_FAILURE() << saved.error();
  return FileSyncContext{"space-1", root, std::move(peer), nullptr, watcher::local_change_broadcast(), nullptr, nullptr, nullptr};
}

void store(const stdfs::path& root, const workspace::SpaceManifest& wanted) {
  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [&](workspace::SpaceManifest& m) -> Status {
    m.files = wanted.files;
    m.deleted = wanted.deleted;
    return {};
  }));
}

std::string stored_bytes(const stdfs::path& root) { return test::read_file(workspace::SpaceManifest::path_in(root)); }

protocol::FileManifestEntry listed(std::string path) { return {std::move(path), {}, 1, {}, std::nullopt}; }

TEST(DeletionRetention, NotesThePeersConfirmationsAndForgetsWhatEveryMemberConfirmedAWeekAgo) {
  test::TempDir t;
  const stdfs::path root = t.path() / "s";
  const FileSyncContext ctx = retention_space(root, {"peer-a", "peer-b"}, "peer-a");
  const std::uint64_t now = now_seconds();
  workspace::SpaceManifest before;
  before.files["kept.txt"].crdt_id = "id-kept";
  before.deleted["old.txt"] = workspace::DeletionRecord{"aa", now - 8 * kDay, {"peer-b"}};      // confirmed by both now
  before.deleted["young.txt"] = workspace::DeletionRecord{"bb", now - 1 * kDay, {"peer-b"}};    // not old enough
  before.deleted["back.txt"] = workspace::DeletionRecord{"cc", now - 9 * kDay, {"peer-a", "peer-b"}};  // the peer lists it again
  store(root, before);
  log::Capture capture;
  async::Runtime rt;
  rt.block_on(handshake::settle_retention(ctx, {listed("back.txt"), listed("kept.txt")}));

  workspace::SpaceManifest expected = before;
  expected.deleted.erase("old.txt");
  expected.deleted["young.txt"].confirmed_by = {"peer-a", "peer-b"};
  expected.deleted["back.txt"].confirmed_by = {"peer-b"};
  auto after = workspace::SpaceManifest::load(root);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((**after).deleted, expected.deleted);
  EXPECT_EQ((**after).files, before.files);
  // The records' rendering is the manifest's own: a save of the changed manifest.
  EXPECT_EQ(stored_bytes(root), (**after).to_json_text());
  const auto forgotten = capture.with_op("deletions_forgotten");
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_FALSE(capture.has_op("retention_pass_failed"));
  // What readers see at once is what was stored.
  auto shared = workspace::read_manifest_shared(root);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->deleted, expected.deleted);
}

TEST(DeletionRetention, ASpaceWithNothingToChangeIsLeftAsItIs) {
  test::TempDir t;
  // A peer that confirmed every record already, and records too young to forget.
  const stdfs::path root = t.path() / "s";
  const FileSyncContext ctx = retention_space(root, {"peer-a", "peer-b"}, "peer-a");
  workspace::SpaceManifest before;
  before.deleted["young.txt"] = workspace::DeletionRecord{"bb", now_seconds() - kDay, {"peer-a"}};
  store(root, before);
  const std::string bytes = stored_bytes(root);
  const auto identity = workspace::manifest_identity(root);
  async::Runtime rt;
  rt.block_on(handshake::settle_retention(ctx, {listed("other.txt")}));
  EXPECT_EQ(stored_bytes(root), bytes);
  EXPECT_EQ(workspace::manifest_identity(root), identity) << "nothing changed, so nothing is saved";

  // A space with no manifest gets none, nor the writers' lock.
  const stdfs::path bare = t.path() / "bare";
  const FileSyncContext bare_ctx = retention_space(bare, {"peer-a"}, "peer-a");
  rt.block_on(handshake::settle_retention(bare_ctx, {}));
  EXPECT_FALSE(stdfs::exists(workspace::SpaceManifest::path_in(bare)));
  EXPECT_FALSE(stdfs::exists(workspace::tarv_dir(bare) / "space-manifest.lock"));
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
