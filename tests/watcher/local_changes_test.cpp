/*
 * Runs the handlers for local file and folder changes against a real folder on disk and checks
 * where a change leaves its mark: in the items sent to peers, in the space manifest on disk, and
 * in the events told to the user. Handlers run to completion on a small runtime, so a test can
 * inspect the results as soon as a call returns. The handlers share one context, so an actor
 * registered by one call is found by the next. Broadcast items are taken out as they are read,
 * which lets a test check separately what each phase sent.
 */
#include "watcher/local_changes.h"
#include "workspace/chunk_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "protocol/message.h"
#include "test_support/temp_dir.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace tarv::watcher {
namespace {
namespace fs = std::filesystem;
using protocol::SyncMessage;
using test::TempDir;
using test::read_file;
using test::write_file;

// Each test gets a fresh folder, actor registry and replay ring. The order of the fields matters,
// because C++ initialises them in declaration order: `root` needs `dir`, and `ctx` needs both
// `root` and `sink`. The sink is also held under its concrete type so that tests can read back
// what was recorded.
struct LocalChangeHandlers : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "space";
  async::Runtime rt{1, 2};
  std::shared_ptr<workspace::RecordingEventSink> sink = std::make_shared<workspace::RecordingEventSink>();
  LocalWatcherContext ctx{"space-1",
                          root.string(),
                          std::make_shared<ActorRegistry>(),
                          std::make_shared<anti_loop::AntiLoop>(),
                          sink,
                          local_change_broadcast(),
                          std::make_shared<DeltaReplayRing>()};
  // Empty until `SetUp` subscribes, since a receiver can only be had from the context's broadcast,
  // which is built first.
  std::optional<async::BroadcastReceiver<StampedDelta>> peer;

  void SetUp() override {
    fs::create_directories(root / ".tarv/states");
    peer.emplace(ctx.broadcast.subscribe());
  }

  // Registers an actor for the file and returns the error text, or an empty string on success, so
  // a failed assertion prints the reason. Loading announces nothing: the deletion test loads a
  // file and still counts only its two deletions. The coroutine keeps its own copy of `rel`, while
  // the context outlives the blocking call.
  std::string load(const std::string& rel) {
    return rt.block_on([](LocalWatcherContext& c, std::string rel) -> asio::awaitable<std::string> {
      auto op = spawn_crdt_actor(std::nullopt, *c.registry, rel, c.full_path(rel).string());
      auto r = co_await std::move(op);
      co_return r ? std::string() : r.error();
    }(ctx, rel));
  }
  // Counts under the registry's own lock, which is held until the coroutine ends.
  std::size_t actors() {
    return rt.block_on([](LocalWatcherContext& c) -> asio::awaitable<std::size_t> {
      auto op = c.registry->lock();
      auto locked = co_await std::move(op);
      co_return locked->size();
    }(ctx));
  }
  // Empties the receiver up to the first receive without a value, so a second call returns only
  // what was sent since the first.
  std::vector<LocalDelta> items() {
    std::vector<LocalDelta> out;
    for (auto r = peer->try_recv(); r.value; r = peer->try_recv()) out.push_back(r.value->delta);
    return out;
  }
  // Reads the manifest from disk at every call, so it shows what a handler saved. A failed load
  // and a missing manifest both give an empty one; lookups with `at` then throw and fail the test.
  workspace::SpaceManifest manifest() {
    auto m = workspace::SpaceManifest::load(root);
    return m && *m ? **m : workspace::SpaceManifest{};
  }
  // A frame that can't be decoded fails the test here and yields a `GuestHello`, which keeps the
  // caller going without dereferencing an error and matches none of the messages expected here.
  static SyncMessage decode(const std::vector<std::uint8_t>& frame) {
    auto d = SyncMessage::decode(frame);
    EXPECT_TRUE(d) << (d ? "" : d.error());
    return d ? d->message : SyncMessage(SyncMessage::GuestHello{});
  }
};

// Covers a deletion with an actor behind it and one for a path that was never written or loaded.
// Both are announced and recorded, but the second has no text to hash, so its hash is empty in the
// message and in the manifest alike.
TEST_F(LocalChangeHandlers, ADeletedFileIsAnnouncedWithItsTextHashAndItsActorStops) {
  write_file(root / "a.md", "one\r\ntwo\n");
  ASSERT_EQ(load("a.md"), "");
  rt.block_on(local_changes::handle_file_deleted(ctx, "a.md", std::nullopt));
  rt.block_on(local_changes::handle_file_deleted(ctx, "never-loaded.md", std::nullopt));
  EXPECT_EQ(actors(), 0u);

  auto got = items();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, "__file_deleted__a.md");
  // The hash is taken over text with normalised line ends: the file holds "one\r\ntwo\n", yet the
  // digest expected is that of "one\ntwo\n". The message carries the raw digest bytes, the
  // manifest the same digest in hex.
  const auto digest = workspace::scan::text_content_hash("one\ntwo\n");
  EXPECT_EQ(decode(got[0].payload), SyncMessage(SyncMessage::FileDeleted{"a.md", {digest.begin(), digest.end()}}));
  EXPECT_EQ(decode(got[1].payload), SyncMessage(SyncMessage::FileDeleted{"never-loaded.md", {}}));
  auto m = manifest();
  EXPECT_EQ(m.deleted.at("a.md").content_hash, hash::hex(digest));
  EXPECT_EQ(m.deleted.at("never-loaded.md").content_hash, "");
  EXPECT_EQ(sink->payloads_of("sync-file-deleted").at(0), (json::Json{{"space_id", "space-1"}, {"relative_path", "a.md"}}));
}

// Follows one file from a.md to b.md to c.md and checks that its id stays with it, even when the
// last step lands on a path that has an actor already.
TEST_F(LocalChangeHandlers, RenamesMoveTheActorAndKeepOneRecordPerFileId) {
  write_file(root / "a.md", "a");
  write_file(root / "c.md", "c");
  ASSERT_EQ(load("a.md"), "");
  ASSERT_EQ(load("c.md"), "");
  const std::string id = manifest().files.at("a.md").crdt_id;
  // An empty id would make the later comparisons prove nothing.
  ASSERT_FALSE(id.empty());

  // The disk changes first and the handler hears of it afterwards, as with a real watcher event.
  fs::rename(root / "a.md", root / "b.md");
  rt.block_on(local_changes::handle_file_renamed(ctx, "a.md", "b.md", std::nullopt));
  fs::rename(root / "b.md", root / "c.md");  // onto the path of another actor
  rt.block_on(local_changes::handle_file_renamed(ctx, "b.md", "c.md", std::nullopt));
  // Two actors were loaded. The first rename keeps both, the second puts the moved actor in the
  // place of c.md's own, leaving one.
  EXPECT_EQ(actors(), 1u);
  auto m = manifest();
  EXPECT_EQ(m.files.at("c.md").crdt_id, id);
  // Rename records are keyed by file id, so the second rename replaces the first: `from` is b.md
  // rather than a.md, and the sequence number has gone up to 2.
  EXPECT_EQ(m.renamed.at(id).seq, 2u);
  EXPECT_EQ(m.renamed.at(id).from, "b.md");
  EXPECT_EQ(m.renamed.at(id).to, "c.md");

  // The record already moved by someone else: no rename record, no file id announced.
  rt.block_on(local_changes::handle_file_renamed(ctx, "gone.md", "x.md", std::nullopt));
  EXPECT_EQ(manifest().renamed.size(), 1u);
  auto got = items();
  // Peers and user are told of all three renames, including the one that left no record in the
  // manifest.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "__file_renamed__a.md");
  EXPECT_EQ(decode(got[0].payload), SyncMessage(SyncMessage::FileRenamed{"a.md", "b.md", id}));
  EXPECT_EQ(decode(got[2].payload), SyncMessage(SyncMessage::FileRenamed{"gone.md", "x.md", std::nullopt}));
  EXPECT_EQ(sink->payloads_of("sync-file-renamed").size(), 3u);
}

TEST_F(LocalChangeHandlers, CreatedAndModifiedFilesGoThroughTheirActors) {
  write_file(root / "a.md", "first\n");
  // Modifying a file without an actor is an error the caller can recognise by its text, and it
  // sends nothing: the four items counted below all come from the two creations.
  EXPECT_TRUE(rt.block_on(local_changes::handle_file_modified(ctx, "a.md", "x", std::nullopt)).error() ==
              "No CRDT actor for file: a.md");
  ASSERT_TRUE(rt.block_on(local_changes::handle_file_created(ctx, "a.md", std::nullopt)));
  // Created again while its actor is still registered: the new text is diffed in first.
  write_file(root / "a.md", "second\n");
  ASSERT_TRUE(rt.block_on(local_changes::handle_file_created(ctx, "a.md", std::nullopt)));
  auto got = items();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].key, "__file_created__a.md");
  EXPECT_EQ(got[3].key, "__file_update__a.md");
  // The update sent with a creation is the whole history, not a difference from the previous one,
  // so a document built from it alone has the current text.
  auto history = decode(got[3].payload).get_if<SyncMessage::FileUpdate>()->update;
  auto doc = crdt::CrdtDocument::from_state(history);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text(), "second\n");

  // Unchanged text: success, nothing sent, nothing told.
  ASSERT_TRUE(rt.block_on(local_changes::handle_file_modified(ctx, "a.md", "second\n", std::nullopt)));
  EXPECT_TRUE(items().empty());
  write_file(root / "a.md", "second\nthird\n");  // saved, then reported
  ASSERT_TRUE(rt.block_on(local_changes::handle_file_modified(ctx, "a.md", "second\nthird\n", std::nullopt)));
  got = items();
  ASSERT_EQ(got.size(), 1u);
  // An edit travels under the bare path, whereas creations and their histories carry a marker in
  // front of it.
  EXPECT_EQ(got[0].key, "a.md");
  auto updates = sink->payloads_of("sync-crdt-update");
  ASSERT_EQ(updates.size(), 1u);
  // The user hears of exactly the update the peers get.
  json::Json expected = json::Json::object();
  expected["relative_path"] = "a.md";
  expected["replaced_with"] = nullptr;
  expected["space_id"] = "space-1";
  expected["update"] = got[0].payload;
  EXPECT_EQ(updates[0].dump(), expected.dump());
  // Both dumps come from the same serialiser, so comparing them would not notice a change of key
  // order. This pins the order as literal text: the 40 characters end just after the colon of
  // `replaced_with`.
  EXPECT_EQ(updates[0].dump().substr(0, 40), R"({"relative_path":"a.md","replaced_with":)");
  EXPECT_EQ(sink->payloads_of("sync-file-created").at(0),
            (json::Json{{"space_id", "space-1"}, {"relative_path", "a.md"}, {"filename", "a.md"}}));
}

// New files that arrived together are announced in the order given, each with its
// creation then its history, across the stretches that go out together and around a file
// that already had its actor; the deletion records of the group's files go, no other.
TEST_F(LocalChangeHandlers, FilesCreatedTogetherAreAnnouncedInOrderAndForgetTheirDeletions) {
  std::vector<std::string> paths;
  // Starting at 100 keeps the names at three digits, from f100 to f139, so their alphabetical
  // order is also the order given.
  for (int i = 0; i < 40; ++i) {
    paths.push_back("d/f" + std::to_string(100 + i) + ".md");
    write_file(root / paths.back(), "text " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [&](workspace::SpaceManifest& m) -> Status {
    // f105 and f133 lie on either side of f120, the file loaded beforehand, so records must be
    // cleared both before and after that interruption. other.md is not in the group and must keep
    // its record.
    for (const char* p : {"d/f105.md", "d/f133.md", "other.md"}) m.record_deletion(p, {}, 5);
    return {};
  }));
  ASSERT_EQ(load(paths[20]), "");  // its actor is there already: handled alone, in turn
  (void)items();
  auto outcomes = rt.block_on(local_changes::handle_files_created(ctx, paths, std::nullopt));
  ASSERT_EQ(outcomes.size(), paths.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_TRUE(outcomes[i]) << paths[i];
  auto got = items();
  ASSERT_EQ(got.size(), 2 * paths.size());
  // File i owns items 2i and 2i+1. The preloaded file, i = 20, must therefore appear at 40 and 41,
  // neither moved to the front nor left to the end.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(got[2 * i].key, "__file_created__" + paths[i]);
    EXPECT_EQ(got[2 * i + 1].key, "__file_update__" + paths[i]);
    const SyncMessage message = decode(got[2 * i].payload);
    const auto* created = message.get_if<SyncMessage::FileCreated>();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(std::string(created->content.begin(), created->content.end()), "text " + std::to_string(i) + "\n");
    EXPECT_TRUE(created->file_id.has_value());
    EXPECT_TRUE(created->history.has_value());
  }
  auto told = sink->payloads_of("sync-file-created");
  ASSERT_EQ(told.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(json::get_string(told[i], "relative_path"), paths[i]);
  const workspace::SpaceManifest m = manifest();
  EXPECT_FALSE(m.deleted.contains("d/f105.md"));
  EXPECT_FALSE(m.deleted.contains("d/f133.md"));
  EXPECT_TRUE(m.deleted.contains("other.md"));
  // The preloaded file is counted once: handling it again adds no second actor.
  EXPECT_EQ(actors(), paths.size());
}

// A folder of the group that holds a `.tarv` of its own is a space of its own: its files,
// and those of the folders below it, take their ids from its manifest, the others from
// the outer one, however the group's folders interleave.
TEST_F(LocalChangeHandlers, FilesCreatedTogetherTakeTheIdsOfTheirNearestSpace) {
  // Only the marker folder is made. The inner manifest and its states folder don't exist yet and
  // must come from the handler.
  fs::create_directories(root / "inner/.tarv");
  const std::vector<std::string> outer = {"a/x1.md", "a/x2.md", "b/x3.md"};
  const std::vector<std::string> inner = {"inner/y1.md", "inner/deep/y2.md", "inner/y3.md"};
  // Outer files take positions 0, 2 and 5, inner ones 1, 3 and 4, so neither space's files form
  // one unbroken run.
  const std::vector<std::string> paths = {outer[0], inner[0], outer[1], inner[1], inner[2], outer[2]};
  for (const auto& p : paths) write_file(root / p, p + "\n");
  auto outcomes = rt.block_on(local_changes::handle_files_created(ctx, paths, std::nullopt));
  ASSERT_EQ(outcomes.size(), paths.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_TRUE(outcomes[i]) << paths[i];
  const workspace::SpaceManifest m = manifest();
  auto inner_loaded = workspace::SpaceManifest::load(root / "inner");
  ASSERT_TRUE(inner_loaded && *inner_loaded);
  const workspace::SpaceManifest& im = **inner_loaded;
  for (const auto& p : outer) {
    ASSERT_TRUE(m.files.contains(p)) << p;
    EXPECT_FALSE(m.files.at(p).crdt_id.empty()) << p;
  }
  for (const auto& p : inner) {
    // The inner manifest names files relative to its own root: "inner/deep/y2.md" is looked up as
    // "deep/y2.md".
    const std::string below = p.substr(std::string("inner/").size());
    EXPECT_FALSE(m.files.contains(p)) << p;
    ASSERT_TRUE(im.files.contains(below)) << p;
    EXPECT_TRUE(fs::exists(root / "inner/.tarv/states" / (im.files.at(below).crdt_id + ".crdt"))) << p;
  }
  EXPECT_EQ(im.files.size(), inner.size());
}

// A folder change gives one item however it is traced. Without a trace id the payload is the plain
// message; with one, the message is wrapped in an envelope, recognisable by its first byte.
TEST_F(LocalChangeHandlers, FolderChangesAreOneItemWithTheTraceAsEnvelope) {
  rt.block_on(local_changes::handle_folder_renamed(std::nullopt, ctx, "docs", "papers"));
  rt.block_on(local_changes::handle_folder_deleted(std::string("trace-7"), ctx, "old"));
  auto got = items();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, "__folder_renamed__docs");
  EXPECT_EQ(got[0].payload, SyncMessage(SyncMessage::FolderRenamed{"docs", "papers"}).encode());
  EXPECT_EQ(got[1].key, "__folder_deleted__old");
  EXPECT_EQ(got[1].trace_id, "trace-7");
  EXPECT_EQ(got[1].payload, SyncMessage(SyncMessage::FolderDeleted{"old"}).encode("trace-7"));
  EXPECT_EQ(got[1].payload.front(), static_cast<std::uint8_t>(protocol::Tag::SpaceEnvelope));
  EXPECT_EQ(ctx.ring->structural_total, 2u);
  EXPECT_EQ(sink->payloads_of("sync-folder-renamed").at(0),
            (json::Json{{"space_id", "space-1"}, {"old_relative_path", "docs"}, {"new_relative_path", "papers"}}));
  EXPECT_EQ(sink->payloads_of("sync-folder-deleted").size(), 1u);
}

TEST_F(LocalChangeHandlers, ClearingDeletionRecordsRewritesTheManifestOnlyWhenOneGoes) {
  // A space without a manifest holds no records: nothing is locked, nothing is written.
  local_changes::clear_deletion_records(root, "space-1", {"gone.md"});
  EXPECT_FALSE(fs::exists(root / ".tarv/space-manifest.lock"));
  EXPECT_FALSE(fs::exists(workspace::SpaceManifest::path_in(root)));
  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [](workspace::SpaceManifest& m) -> Status {
    m.record_deletion("gone.md", {}, 5);
    m.files["content_hash"] = workspace::FileMeta{};  // a name that also appears inside records
    return {};
  }));
  const fs::path file = workspace::SpaceManifest::path_in(root);
  const auto before = fs::last_write_time(file);
  // The lock file serves as evidence: once removed, it reappears only if someone takes the lock
  // again. The write time saved above does the same for the manifest.
  fs::remove(root / ".tarv/space-manifest.lock");
  local_changes::clear_deletion_records(root, "space-1", {});
  EXPECT_FALSE(fs::exists(root / ".tarv/space-manifest.lock"));
  // "content_hash" occurs in the manifest as a file name but has no deletion record, so finding
  // the name in the manifest's text must not be enough to cause a rewrite.
  local_changes::clear_deletion_records(root, "space-1", {"other.md", "content_hash"});
  EXPECT_EQ(fs::last_write_time(file), before);
  local_changes::clear_deletion_record(root, "space-1", "gone.md");
  EXPECT_FALSE(manifest().deleted.contains("gone.md"));
}

TEST_F(LocalChangeHandlers, ChunkManifestsFollowRenamesAndGoWithDeletions) {
  // Chunk manifests mirror the file's relative path below the states folder. The pictures
  // themselves are never written, as only these side files matter here.
  write_file(root / ".tarv/states/pics/a.png.manifest", "m");
  write_file(root / ".tarv/states/pics/b.png.manifest", "n");
  rt.block_on(local_changes::handle_file_renamed(ctx, "pics/a.png", "pics/c.png", std::nullopt));
  EXPECT_TRUE(fs::exists(root / ".tarv/states/pics/c.png.manifest"));
  rt.block_on(local_changes::handle_file_deleted(ctx, "pics/b.png", std::nullopt));
  EXPECT_FALSE(fs::exists(root / ".tarv/states/pics/b.png.manifest"));

  // Paths that would lead out of the states folder remove nothing: what they would name
  // outside stays, and so do the files they would name after a careless clean-up.
  const fs::path outside = dir.path() / "outside";
  write_file(root / "outside.manifest", "space file");
  write_file(root / ".tarv/states/outside.manifest", "kept");
  write_file(outside / "c.png.manifest", "outside");
  fs::create_directory_symlink(outside, root / ".tarv/states/linked");
  // From `.tarv/states`, two steps up lead to the space root, so this would name the root's
  // outside.manifest. Dropping the dots instead would name the one inside the states folder. Both
  // must survive.
  workspace::chunk_manifest::remove(root, "../../outside");
  workspace::chunk_manifest::remove(root, "/etc/outside");
  // This path has no dots and looks as if it stays inside, but `linked` is a symlink to a folder
  // beyond the space. The handler is then given the same path, since it must hold to the same
  // rule.
  workspace::chunk_manifest::remove(root, "linked/c.png");
  rt.block_on(local_changes::handle_file_deleted(ctx, "linked/c.png", std::nullopt));
  EXPECT_EQ(read_file(root / "outside.manifest"), "space file");
  EXPECT_EQ(read_file(root / ".tarv/states/outside.manifest"), "kept");
  EXPECT_EQ(read_file(outside / "c.png.manifest"), "outside");
  EXPECT_TRUE(fs::exists(root / ".tarv/states/pics/c.png.manifest"));
}

}  // namespace
}  // namespace tarv::watcher
