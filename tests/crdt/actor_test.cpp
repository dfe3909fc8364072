#include "crdt/actor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "crdt/board_format.h"
#include "crdt/client_id.h"
#include "crdt/own_writes.h"
#include "crdt/sidecar_histories.h"
#include "paths/conflict_copy.h"
#include "platform/log/log.h"
#include "platform/yjs/internal.h"
#include "test_support/temp_dir.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::crdt::actor {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sends one request built around a fresh reply sender and waits for the answer.
template <class Reply, class Make>
std::optional<Reply> ask(const CrdtActorHandle& actor, Make make) {
  auto [tx, rx] = async::oneshot<Reply>();
  EXPECT_TRUE(CrdtActorHandle::send_request(actor.sender(), CrdtRequest{make(std::move(tx))}));
  return rx.recv_blocking();
}

Result<Bytes> load(const CrdtActorHandle& a, const stdfs::path& path) {
  return *ask<Result<Bytes>>(a, [&](auto tx) { return CrdtRequest::LoadFile{path.string(), std::nullopt, false, std::move(tx)}; });
}
Result<Bytes> local_change(const CrdtActorHandle& a, std::string text) {
  return *ask<Result<Bytes>>(a, [&](auto tx) { return CrdtRequest::LocalChange{std::move(text), std::move(tx)}; });
}
Result<ApplyRemoteReply> apply_remote(const CrdtActorHandle& a, Bytes update, bool peer = true) {
  return *ask<Result<ApplyRemoteReply>>(a, [&](auto tx) { return CrdtRequest::ApplyRemote{std::move(update), peer, std::move(tx)}; });
}
Bytes full_state(const CrdtActorHandle& a) {
  return *ask<Bytes>(a, [](auto tx) { return CrdtRequest::FullState{std::move(tx)}; });
}
Bytes state_vector(const CrdtActorHandle& a) {
  return *ask<Bytes>(a, [](auto tx) { return CrdtRequest::StateVector{std::move(tx)}; });
}
Result<Bytes> encode_update(const CrdtActorHandle& a, Bytes sv) {
  return *ask<Result<Bytes>>(a, [&](auto tx) { return CrdtRequest::EncodeUpdate{std::move(sv), std::move(tx)}; });
}
// What the watcher does after the person saved a file: the new text goes to the actor.
Result<Bytes> save_and_report(const CrdtActorHandle& a, const stdfs::path& path, std::string text) {
  write_file(path, text);
  return local_change(a, std::move(text));
}
std::string text_of(const CrdtActorHandle& a) {
  return *ask<std::string>(a, [](auto tx) { return CrdtRequest::DocumentText{std::move(tx)}; });
}
std::vector<ItemConflict> conflicts(const CrdtActorHandle& a) {
  return *ask<std::vector<ItemConflict>>(a, [](auto tx) { return CrdtRequest::ListBoardConflicts{std::move(tx)}; });
}
Status resolve(const CrdtActorHandle& a, std::string key, ConflictChoice choice) {
  return *ask<Status>(a, [&](auto tx) { return CrdtRequest::ResolveBoardConflict{std::move(key), choice, std::move(tx)}; });
}
std::string file_id(const CrdtActorHandle& a) {
  return *ask<std::string>(a, [](auto tx) { return CrdtRequest::FileId{std::move(tx)}; });
}
CrdtPerfCounters perf(const CrdtActorHandle& a) {
  return *ask<CrdtPerfCounters>(a, [](auto tx) { return CrdtRequest::PerfStats{std::move(tx)}; });
}

// A space folder (it holds `.tarv`) in a temporary directory.
struct Space {
  TempDir dir;
  stdfs::path root() const { return dir.path() / "space"; }
  stdfs::path file(std::string_view name, std::string_view content) const {
    stdfs::create_directories(root() / ".tarv");
    write_file(root() / name, content);
    return root() / name;
  }
};

TEST(CrdtActor, EveryRequestIsAnsweredWithoutADocument) {
  auto actor = CrdtActorHandle::spawn();
  EXPECT_EQ(local_change(actor, "x").error(), "No document loaded");
  EXPECT_EQ(apply_remote(actor, {0, 0}).error(), "No document loaded");
  EXPECT_EQ(encode_update(actor, {0}).error(), "No document loaded");
  EXPECT_EQ(resolve(actor, "k", ConflictChoice::KeepKept).error(), "No document loaded");
  EXPECT_EQ(ask<Status>(actor, [](auto tx) { return CrdtRequest::PersistAndWrite{"/nowhere", std::move(tx)}; })->error(),
            "No document loaded");
  EXPECT_EQ(ask<Result<AdoptOutcome>>(actor, [](auto tx) { return CrdtRequest::AdoptEntry{{0, 0}, std::move(tx)}; })->error(),
            "No document loaded");
  EXPECT_TRUE(state_vector(actor).empty());
  EXPECT_TRUE(full_state(actor).empty());
  EXPECT_EQ(text_of(actor), "");
  EXPECT_TRUE(conflicts(actor).empty());
  EXPECT_EQ(file_id(actor), "");
  EXPECT_EQ(perf(actor), CrdtPerfCounters{});
  EXPECT_TRUE(CrdtActorHandle::send_request(actor.sender(), CrdtRequest{CrdtRequest::PathMoved{"/x"}}));
  EXPECT_EQ(file_id(actor), "");
}

TEST(CrdtActor, RequestsQueuedAfterShutdownAreNeverAnswered) {
  std::optional<RequestSender> clone;
  auto [tx, rx] = async::oneshot<std::string>();
  {
    auto actor = CrdtActorHandle::spawn();
    clone = actor.sender();
    ASSERT_TRUE(CrdtActorHandle::send_request(*clone, CrdtRequest{CrdtRequest::Shutdown{}}));
    (void)CrdtActorHandle::send_request(*clone, CrdtRequest{CrdtRequest::FileId{std::move(tx)}});
  }  // joins: the thread has ended here
  EXPECT_FALSE(rx.recv_blocking());
  auto late = CrdtActorHandle::send_request(*clone, CrdtRequest{CrdtRequest::Shutdown{}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "CRDT actor thread has shut down");
}

// An actor started paused serves what was sent to it before it started, in the order
// sent; a paused handle that is dropped or stopped instead of started still answers every
// request sent before that, and takes none after.
TEST(CrdtActor, APausedActorAnswersWhatWasSentBeforeItStartedInOrder) {
  enum class End { Start, Drop, Stop };
  for (const End end : {End::Start, End::Drop, End::Stop}) {
    SCOPED_TRACE(static_cast<int>(end));
    Space space;
    const stdfs::path path = space.file("note.md", "first\n");
    std::optional<RequestSender> clone;
    auto [loaded_tx, loaded] = async::oneshot<Result<Bytes>>();
    auto [changed_tx, changed] = async::oneshot<Result<Bytes>>();
    auto [text_tx, text] = async::oneshot<std::string>();
    {
      auto actor = CrdtActorHandle::spawn_paused();
      clone = actor.sender();
      ASSERT_TRUE(CrdtActorHandle::send_request(
          *clone, CrdtRequest{CrdtRequest::LoadFile{path.string(), std::nullopt, false, std::move(loaded_tx)}}));
      ASSERT_TRUE(CrdtActorHandle::send_request(*clone, CrdtRequest{CrdtRequest::LocalChange{"second\n", std::move(changed_tx)}}));
      ASSERT_TRUE(CrdtActorHandle::send_request(*clone, CrdtRequest{CrdtRequest::DocumentText{std::move(text_tx)}}));
      if (end == End::Start) {
        actor.start();
        actor.start();  // a second start does nothing
        EXPECT_EQ(file_id(actor).empty(), false);
      } else if (end == End::Stop) {
        actor.stop_blocking();
      }
    }
    auto load_answer = loaded.recv_blocking();
    ASSERT_TRUE(load_answer && *load_answer) << (load_answer ? load_answer->error() : "no answer");
    auto change_answer = changed.recv_blocking();
    ASSERT_TRUE(change_answer && *change_answer);
    // Served on the loaded document: the file shows no change since the load.
    EXPECT_TRUE((*change_answer)->empty());
    EXPECT_EQ(text.recv_blocking(), std::optional<std::string>("first\n"));
    auto [late_tx, late] = async::oneshot<std::string>();
    (void)CrdtActorHandle::send_request(*clone, CrdtRequest{CrdtRequest::FileId{std::move(late_tx)}});
    EXPECT_FALSE(late.recv_blocking());
  }
}

TEST(CrdtActor, LoadRecordsAnIdentityAndASidecarThatTheNextLoadFinds) {
  Space space;
  const auto path = space.file("notes.md", "hello\r\nworld\r\n");
  std::string id;
  {
    auto actor = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(actor, path));
    id = file_id(actor);
    EXPECT_TRUE(workspace::is_valid_file_id(id)) << id;
    EXPECT_EQ(text_of(actor), "hello\nworld\n");
    EXPECT_TRUE(stdfs::exists(space.root() / ".tarv" / "states" / (id + ".crdt")));
  }
  log::Capture capture;
  auto again = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(again, path));
  EXPECT_EQ(file_id(again), id);
  auto loads = capture.with_op("crdt_load_file");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].field("seeded_from_text"), "false");
}

void put_varint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

// A state of one client's run of `n` one-unit collected (GC) structs.
std::string collected_run(std::uint64_t n) {
  std::string structs;
  put_varint(structs, 1);
  put_varint(structs, n);
  put_varint(structs, 7);
  put_varint(structs, 0);
  for (std::uint64_t i = 0; i < n; ++i) structs += std::string("\x00\x01", 2);
  structs.push_back(0);
  return structs;
}

// A saved state is the sum of many updates, so a sidecar heavier than one peer's update may
// be still loads: an honest document that grew past that bound keeps syncing.
TEST(CrdtActor, ASidecarHeavierThanOneUpdateStillLoads) {
  Space space;
  const auto path = space.file("notes.md", "kept text\n");
  std::string id;
  {
    auto first = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(first, path));
    id = file_id(first);
  }
  write_file(space.root() / ".tarv" / "states" / (id + ".crdt"), collected_run(yjs::kMaxUpdateWeight + 1));
  auto again = CrdtActorHandle::spawn();
  auto loaded = load(again, path);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  again.stop_blocking();
  EXPECT_EQ(read_file(path), "kept text\n");
}

// A sidecar beyond what the engine takes in a saved state (one left by an earlier run that
// took a peer's hostile state) is refused as it is read, not loaded: the load fails, names
// the sidecar, and neither the file nor the sidecar is changed, so nothing is lost.
TEST(CrdtActor, ASidecarBeyondTheEnginesBoundsIsRefusedAndBothFilesStay) {
  const auto varint = put_varint;
  const std::string structs = collected_run(yjs::kMaxSavedStateWeight + 1);
  std::string nested;  // maps nested a level past the bound, each under the one before
  varint(nested, 1);
  varint(nested, yjs::kMaxTypeDepth + 1);
  varint(nested, 7);
  varint(nested, 0);
  for (std::uint32_t i = 0; i <= yjs::kMaxTypeDepth; ++i) {
    nested.push_back(static_cast<char>(7 | 0x20));
    if (i == 0) {
      nested += std::string("\x01\x02m1", 4);
    } else {
      varint(nested, 0);
      varint(nested, 7);
      varint(nested, i - 1);
    }
    nested += std::string("\x01k\x01", 3);
  }
  nested.push_back(0);
  const struct {
    const char* name;
    std::string state;
  } cases[] = {{"more structs than a saved state may hold", structs}, {"types nested past the bound", nested}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space space;
    const auto path = space.file("notes.md", "kept text\n");
    std::string id;
    {
      auto first = CrdtActorHandle::spawn();
      ASSERT_TRUE(load(first, path));
      id = file_id(first);
    }
    const stdfs::path sidecar = space.root() / ".tarv" / "states" / (id + ".crdt");
    write_file(sidecar, c.state);
    auto again = CrdtActorHandle::spawn();
    auto loaded = load(again, path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().rfind("CRDT state exists but could not be parsed (" + sidecar.string() + "): ", 0), 0u)
        << loaded.error();
    again.stop_blocking();
    EXPECT_EQ(read_file(path), "kept text\n");
    EXPECT_TRUE(read_file(sidecar) == c.state) << "the sidecar is left as it was";
  }
}

Result<Bytes> load_given(const CrdtActorHandle& a, const stdfs::path& path, std::string id) {
  return *ask<Result<Bytes>>(a, [&](auto tx) { return CrdtRequest::LoadFile{path.string(), std::move(id), true, std::move(tx)}; });
}

TEST(CrdtActor, AGivenIdIsRecordedOnlyWhenNoneIsThereAndOnlyWhenItIsAnId) {
  Space space;
  const auto path = space.file("from-peer.md", "text");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load_given(actor, path, "0a1b2c3d-0000000042"));
  EXPECT_EQ(file_id(actor), "0a1b2c3d-0000000042");
  EXPECT_TRUE(stdfs::exists(space.root() / ".tarv/states/0a1b2c3d-0000000042.crdt"));
  ASSERT_TRUE(load_given(actor, path, "0a1b2c3d-0000000043"));  // the recorded id wins
  EXPECT_EQ(file_id(actor), "0a1b2c3d-0000000042");

  // An id that would name a path elsewhere is never recorded nor used for a sidecar.
  const auto other = space.file("other.md", "x");
  auto second = CrdtActorHandle::spawn();
  log::Capture capture;
  auto refused = load_given(second, other, "../../escape");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(capture.has_op("manifest_save_failed"));
  EXPECT_EQ(file_id(second), "");
  EXPECT_FALSE(stdfs::exists(space.root() / "escape.crdt"));
  auto manifest = workspace::SpaceManifest::load(space.root());
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_FALSE((*manifest)->files.count("other.md"));
}

TEST(CrdtActor, PathMovedChangesWhereLaterWritesGoOnly) {
  Space space;
  const auto path = space.file("old.md", "v1\n");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  const std::string id = file_id(actor);
  stdfs::rename(path, space.root() / "new.md");
  ASSERT_TRUE(CrdtActorHandle::send_request(actor.sender(), CrdtRequest{CrdtRequest::PathMoved{(space.root() / "new.md").string()}}));
  EXPECT_EQ(file_id(actor), id);
  TempDir other;
  write_file(other.path() / "p.md", "");
  auto peer = CrdtActorHandle::spawn(8118);
  ASSERT_TRUE(load(peer, other.path() / "p.md"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  auto update = local_change(peer, "v1\nv2\n");
  ASSERT_TRUE(apply_remote(actor, *update));
  EXPECT_EQ(read_file(space.root() / "new.md"), "v1\nv2\n");
  EXPECT_FALSE(stdfs::exists(path));
}

TEST(CrdtActor, AFileOutsideEverySpaceLoadsIntoMemoryOnly) {
  TempDir dir;
  write_file(dir.path() / "loose.txt", "text");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, dir.path() / "loose.txt"));
  EXPECT_EQ(text_of(actor), "text");
  EXPECT_EQ(file_id(actor), "");
  EXPECT_FALSE(stdfs::exists(dir.path() / ".tarv"));
}

// A peer's copy of an actor's document, in a file of no space: what it edits is the update
// a peer would send.
struct PeerCopy {
  TempDir loose;
  CrdtActorHandle actor;
  PeerCopy(const CrdtActorHandle& of, std::uint64_t client, const std::string& name = "p.md")
      : actor(CrdtActorHandle::spawn(client)) {
    write_file(loose.path() / name, "");
    EXPECT_TRUE(load(actor, loose.path() / name));
    EXPECT_TRUE(apply_remote(actor, full_state(of), false));
  }
  Result<Bytes> edit(std::string text) { return local_change(actor, std::move(text)); }
};

TEST(CrdtActor, LocalChangeRepliesExactlyThatChange) {
  Space space;
  const auto path = space.file("a.md", "abc");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  EXPECT_TRUE(local_change(actor, "abc")->empty());
  auto peer = CrdtActorHandle::spawn(4242);
  TempDir other;
  write_file(other.path() / "a.md", "");
  ASSERT_TRUE(load(peer, other.path() / "a.md"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  auto update = save_and_report(actor, path, "axc!");
  ASSERT_TRUE(update && !update->empty());
  auto applied = apply_remote(peer, *update, false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->text, "axc!");
  EXPECT_TRUE(applied->changed);
}

TEST(CrdtActor, PeerUpdateIsWrittenBackKeepingCrLfAndCounted) {
  Space space;
  const auto path = space.file("doc.txt", "one\r\ntwo\r\n");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));

  auto peer = CrdtActorHandle::spawn(777);
  TempDir other;
  write_file(other.path() / "doc.txt", "");
  ASSERT_TRUE(load(peer, other.path() / "doc.txt"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  auto update = local_change(peer, "one\ntwo\nthree\n");  // the peer's file lies in no space
  ASSERT_TRUE(update);

  auto reply = apply_remote(actor, *update);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->changed);
  EXPECT_EQ(read_file(path), "one\r\ntwo\r\nthree\r\n");

  const auto mtime = stdfs::last_write_time(path);
  auto again = apply_remote(actor, *update);  // already held: nothing changes on disk
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(stdfs::last_write_time(path), mtime);

  auto bad = apply_remote(actor, {0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to decode update: ")) << bad.error();
  EXPECT_EQ(perf(actor).apply_count, 3u);
  EXPECT_EQ(read_file(path), "one\r\ntwo\r\nthree\r\n");
}

TEST(CrdtActor, ALocalEditNotYetTakenInSurvivesAPeerUpdate) {
  Space space;
  const auto path = space.file("plan.md", "alpha\nbeta\n");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  auto peer = CrdtActorHandle::spawn(31337);
  TempDir other;
  write_file(other.path() / "plan.md", "");
  ASSERT_TRUE(load(peer, other.path() / "plan.md"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  auto from_peer = local_change(peer, "alpha\nbeta\ngamma from the peer\n");
  ASSERT_TRUE(from_peer);

  auto rx = own_writes::channel().subscribe();
  // The person saved an edit; the watcher has not reported it yet.
  write_file(path, "ALPHA edited here\nbeta\n");
  auto reply = apply_remote(actor, *from_peer);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "ALPHA edited here\nbeta\ngamma from the peer\n");
  EXPECT_EQ(read_file(path), "ALPHA edited here\nbeta\ngamma from the peer\n");

  // The local edit went out, so the peer gets it too.
  auto item = rx.try_recv();
  ASSERT_TRUE(item.value);
  EXPECT_EQ(item.value->path, path.string());
  auto at_peer = apply_remote(peer, item.value->update, false);
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(at_peer->text, "ALPHA edited here\nbeta\ngamma from the peer\n");
}

TEST(CrdtActor, ContentOnDiskThatIsNotTextIsKeptAsideBeforeAPeerUpdate) {
  Space space;
  const auto path = space.file("plan.md", "alpha\n");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  auto peer = CrdtActorHandle::spawn(999);
  TempDir other;
  write_file(other.path() / "plan.md", "");
  ASSERT_TRUE(load(peer, other.path() / "plan.md"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  auto from_peer = local_change(peer, "alpha\nomega\n");
  ASSERT_TRUE(from_peer);

  write_file(path, std::string("\x89PNG\r\n\x1A\n\xFF", 9));
  auto reply = apply_remote(actor, *from_peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(read_file(path), "alpha\nomega\n");
  std::size_t kept = 0;
  for (const auto& entry : stdfs::directory_iterator(space.root())) {
    if (entry.path() != path && entry.is_regular_file()) {
      ++kept;
      EXPECT_EQ(read_file(entry.path()), std::string("\x89PNG\r\n\x1A\n\xFF", 9));
    }
  }
  EXPECT_EQ(kept, 1u);
}

// A space file that is, or comes to be, a link to a file outside the space (or lies below
// a linked folder) is never read: not by the load, not before a peer's change is applied.
// The outside text never enters the document, and the outside file stays as it was.
TEST(CrdtActor, AFileThatIsALinkOutOfTheSpaceIsNeverRead) {
  enum class When { LinkedBeforeLoad, FileSwappedAfterLoad, FolderSwappedAfterLoad };
  for (When when : {When::LinkedBeforeLoad, When::FileSwappedAfterLoad, When::FolderSwappedAfterLoad}) {
    SCOPED_TRACE(static_cast<int>(when));
    Space space;
    const stdfs::path outside = space.dir.path() / "outside";
    const std::string secret = "outside secret\n";
    write_file(outside / "docs" / "plan.md", secret);
    stdfs::path path = space.root() / "docs" / "plan.md";
    if (when == When::LinkedBeforeLoad) {
      stdfs::create_directories(space.root() / ".tarv");
      stdfs::create_directories(path.parent_path());
      stdfs::create_symlink(outside / "docs" / "plan.md", path);
    } else {
      path = space.file("docs/plan.md", "alpha\n");
    }
    log::Capture capture;
    auto actor = CrdtActorHandle::spawn(4001);
    ASSERT_TRUE(load(actor, path));
    EXPECT_EQ(text_of(actor).find("secret"), std::string::npos);

    auto peer = CrdtActorHandle::spawn(4002);
    TempDir other;
    write_file(other.path() / "plan.md", "");
    ASSERT_TRUE(load(peer, other.path() / "plan.md"));
    ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
    auto from_peer = local_change(peer, text_of(peer) + "omega\n");
    ASSERT_TRUE(from_peer);

    if (when == When::FileSwappedAfterLoad) {
      stdfs::remove(path);
      stdfs::create_symlink(outside / "docs" / "plan.md", path);
    } else if (when == When::FolderSwappedAfterLoad) {
      stdfs::remove_all(space.root() / "docs");
      stdfs::create_directory_symlink(outside / "docs", space.root() / "docs");
    }
    (void)apply_remote(actor, *from_peer);
    EXPECT_EQ(text_of(actor).find("secret"), std::string::npos) << text_of(actor);
    EXPECT_EQ(read_file(outside / "docs" / "plan.md"), secret);
    EXPECT_TRUE(capture.with_op("unseen_disk_edit_taken_in").empty());
    EXPECT_FALSE(capture.with_op("disk_text_not_regular").empty());
  }
}

// A load whose sidecar already holds what the file says leaves the sidecar alone; a file
// edited while nobody watched has its edit taken in and saved.
TEST(CrdtActor, ALoadRewritesTheSidecarOnlyWhenTheFileAddedSomething) {
  struct Case {
    const char* name;
    const char* text_between;  // written between the two loads; none: untouched
    bool rewritten;
  };
  const Case cases[] = {{"untouched", nullptr, false}, {"edited offline", "alpha\nbeta\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Space space;
    const auto path = space.file("notes.md", "alpha\n");
    std::string id;
    {
      auto first = CrdtActorHandle::spawn();
      ASSERT_TRUE(load(first, path));
      id = file_id(first);
      first.stop_blocking();
    }
    const stdfs::path sidecar = space.root() / ".tarv" / "states" / (id + ".crdt");
    struct stat before {};
    ASSERT_EQ(::stat(sidecar.c_str(), &before), 0);
    if (c.text_between) write_file(path, c.text_between);
    auto again = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(again, path));
    again.stop_blocking();
    struct stat after {};
    ASSERT_EQ(::stat(sidecar.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    auto third = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(third, path));
    EXPECT_EQ(text_of(third), c.text_between ? c.text_between : "alpha\n");
  }
}

TEST(CrdtActor, EncodeUpdateAgainstOwnStateChangesNothing) {
  Space space;
  const auto path = space.file("e.md", "content");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  auto none = encode_update(actor, state_vector(actor));
  ASSERT_TRUE(none);
  auto reply = apply_remote(actor, *none, false);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->changed);
  auto bad = encode_update(actor, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to decode state vector: ")) << bad.error();
  EXPECT_EQ(perf(actor).encode_count, 2u);
}

Result<AdoptOutcome> adopt(const CrdtActorHandle& a, Bytes update) {
  return *ask<Result<AdoptOutcome>>(a, [&](auto tx) { return CrdtRequest::AdoptEntry{std::move(update), std::move(tx)}; });
}

// A peer's copy of a file with a history of its own (a document seeded apart).
Bytes unrelated_copy(std::uint64_t client, std::string_view text) {
  TempDir dir;
  write_file(dir.path() / "peer.md", text);
  auto peer = CrdtActorHandle::spawn(client);
  EXPECT_TRUE(load(peer, dir.path() / "peer.md"));
  return full_state(peer);
}

TEST(CrdtAdopt, UnrelatedHistoriesAreAdoptedKeptOrSetAsideByTheirTexts) {
  struct Case {
    const char* ours;
    const char* theirs;
    AdoptChoice choice;
    const char* file_after;
    bool copy_aside;
  };
  const std::vector<Case> cases = {
      {"a\n", "a\nb\n", AdoptChoice::Adopt, "a\nb\n", false},      // theirs is ours plus a line
      {"a\nb\n", "a\n", AdoptChoice::Keep, "a\nb\n", false},       // ours is theirs plus a line
      {"apple\n", "pear\n", AdoptChoice::SetAside, "pear\n", true},  // unrelated: the greater keeps the name
      {"pear\n", "apple\n", AdoptChoice::Keep, "pear\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ours);
    Space space;
    const auto path = space.file("notes.md", c.ours);
    auto actor = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(actor, path));
    auto outcome = adopt(actor, unrelated_copy(5150, c.theirs));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->choice, c.choice);
    EXPECT_EQ(outcome->text, c.file_after);
    EXPECT_EQ(read_file(path), c.file_after);
    EXPECT_EQ(text_of(actor), c.file_after);
    std::vector<std::string> copies;
    for (const auto& entry : stdfs::directory_iterator(space.root())) {
      if (entry.is_regular_file() && entry.path() != path) copies.push_back(read_file(entry.path()));
    }
    EXPECT_EQ(copies, c.copy_aside ? std::vector<std::string>{c.ours} : std::vector<std::string>{});
  }
}

TEST(CrdtAdopt, ASharedHistoryMergesAndAnUnseenDiskEditIsPartOfIt) {
  Space space;
  const auto path = space.file("shared.md", "one\ntwo\n");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  auto peer = CrdtActorHandle::spawn(6006);
  TempDir other;
  write_file(other.path() / "shared.md", "");
  ASSERT_TRUE(load(peer, other.path() / "shared.md"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  ASSERT_TRUE(local_change(peer, "one\ntwo\nthree\n"));

  write_file(path, "zero\none\ntwo\n");  // saved here, not reported yet
  auto outcome = adopt(actor, full_state(peer));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->choice, AdoptChoice::Merge);
  EXPECT_EQ(outcome->text, "zero\none\ntwo\nthree\n");
  EXPECT_EQ(read_file(path), "zero\none\ntwo\nthree\n");
}

TEST(CrdtAdopt, ACrLfFileSetAsideKeepsCrLfAndNoFreeNameRefusesThePeer) {
  Space space;
  const auto path = space.file("notes.md", "apple\r\n");
  auto actor = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(actor, path));
  crdt::board::set_author_label("laptop");
  auto outcome = adopt(actor, unrelated_copy(7007, "pear\n"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->choice, AdoptChoice::SetAside);
  EXPECT_EQ(read_file(path), "pear\r\n");
  bool found = false;
  for (const auto& entry : stdfs::directory_iterator(space.root())) {
    if (entry.is_regular_file() && entry.path() != path) {
      EXPECT_EQ(read_file(entry.path()), "apple\r\n");
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // Every copy name taken: the peer's version is not taken and nothing is overwritten.
  Space full;
  const auto kept = full.file("notes.md", "apple\n");
  for (std::uint32_t n = 1; n <= 1000; ++n) write_file(full.root() / paths::conflict_copy_name("notes.md", "laptop", n), "x");
  auto second = CrdtActorHandle::spawn();
  ASSERT_TRUE(load(second, kept));
  auto refused = adopt(second, unrelated_copy(7008, "pear\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not keep this device's copy before taking the peer's: no free name for a copy of notes.md");
  EXPECT_EQ(read_file(kept), "apple\n");
  EXPECT_EQ(text_of(second), "apple\n");
  crdt::board::set_author_label("");
}

// Two devices hold copies of one board, edit the same shape apart and meet.
class BoardConflict : public ::testing::Test {
 protected:
  static constexpr const char* kBoard =
      "{\"type\":\"document\"}\n"
      "{\"type\":\"page\",\"id\":\"p\",\"order\":1}\n"
      "{\"type\":\"shape\",\"pageId\":\"p\",\"shape\":{\"id\":\"s\",\"x\":1,\"y\":2,\"fill\":\"red\"}}";
  static constexpr const char* kOurs =
      "{\"type\":\"shape\",\"pageId\":\"p\",\"shape\":{\"id\":\"s\",\"x\":1,\"y\":2,\"fill\":\"blue\"}}";
  static constexpr const char* kTheirs =
      "{\"type\":\"shape\",\"pageId\":\"p\",\"shape\":{\"id\":\"s\",\"x\":1,\"y\":2,\"fill\":\"green\"}}";

  void SetUp() override {
    crdt::board::set_author_label("device-a");
    a_path_ = a_.file("b.yxwb", kBoard);
    ASSERT_TRUE(load(actor_a_, a_path_));
    b_path_ = b_.file("b.yxwb", "");
    ASSERT_TRUE(load(actor_b_, b_path_));
    ASSERT_TRUE(apply_remote(actor_b_, full_state(actor_a_), false));
    ASSERT_EQ(read_file(b_path_), kBoard);

    ASSERT_TRUE(save_and_report(actor_a_, a_path_, replace_shape(kOurs)));
    crdt::board::set_author_label("device-b");
    auto theirs = save_and_report(actor_b_, b_path_, replace_shape(kTheirs));
    ASSERT_TRUE(theirs);
    crdt::board::set_author_label("device-a");
    // B's update reaches A; which version the map keeps is the CRDT's choice.
    auto reply = apply_remote(actor_a_, full_state(actor_b_), true);
    ASSERT_TRUE(reply) << reply.error();
  }
  void TearDown() override { crdt::board::set_author_label(""); }

  static std::string replace_shape(const char* shape) {
    std::string text = kBoard;
    return text.substr(0, text.rfind('\n') + 1) + shape;
  }

  Space a_, b_;
  stdfs::path a_path_, b_path_;
  CrdtActorHandle actor_a_ = CrdtActorHandle::spawn(1001);
  CrdtActorHandle actor_b_ = CrdtActorHandle::spawn(1002);
};

TEST_F(BoardConflict, TheReplacedVersionIsRecorded) {
  // Of two concurrent values of one key the map keeps the higher client's: B's.
  EXPECT_EQ(text_of(actor_a_), replace_shape(kTheirs));
  EXPECT_EQ(read_file(a_path_), replace_shape(kTheirs));
  auto list = conflicts(actor_a_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, "shape:s");
  EXPECT_EQ(list[0].kept.line, std::optional<std::string>(kTheirs));
  EXPECT_EQ(list[0].kept.rev.device, "device-b");
  EXPECT_EQ(list[0].lost.line, std::optional<std::string>(kOurs));
  EXPECT_EQ(list[0].lost.rev.device, "device-a");
}

TEST_F(BoardConflict, RestoreLostPutsOurVersionBack) {
  ASSERT_EQ(conflicts(actor_a_).size(), 1u);
  ASSERT_TRUE(resolve(actor_a_, "shape:s", ConflictChoice::RestoreLost));
  EXPECT_EQ(text_of(actor_a_), replace_shape(kOurs));
  EXPECT_EQ(read_file(a_path_), replace_shape(kOurs));
  EXPECT_TRUE(conflicts(actor_a_).empty());
  auto again = resolve(actor_a_, "shape:s", ConflictChoice::KeepKept);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "shape:s is no longer in question: another device may have answered it");
}

TEST_F(BoardConflict, KeepKeptLeavesTheBoardAsItIs) {
  ASSERT_EQ(conflicts(actor_a_).size(), 1u);
  ASSERT_TRUE(resolve(actor_a_, "shape:s", ConflictChoice::KeepKept));
  EXPECT_EQ(text_of(actor_a_), replace_shape(kTheirs));
  EXPECT_TRUE(conflicts(actor_a_).empty());
}

TEST_F(BoardConflict, KeepBothAddsACopyOfTheLostShapeAndReachesThePeer) {
  ASSERT_EQ(conflicts(actor_a_).size(), 1u);
  ASSERT_TRUE(apply_remote(actor_b_, full_state(actor_a_), true));  // B has seen all of A so far
  auto rx = own_writes::channel().subscribe();
  ASSERT_TRUE(resolve(actor_a_, "shape:s", ConflictChoice::KeepBoth));
  const std::string text = text_of(actor_a_);
  EXPECT_NE(text.find(kTheirs), std::string::npos);
  EXPECT_NE(text.find("\"id\":\"s-copy-"), std::string::npos);
  EXPECT_NE(text.find("\"x\":21.0"), std::string::npos);
  auto published = rx.try_recv();
  ASSERT_TRUE(published.value);
  EXPECT_TRUE(published.value->conflicts_changed);
  // The resolution reaches the other device as an update.
  auto at_b = apply_remote(actor_b_, published.value->update, true);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->text, text);
}

// Links that lead out of a space, met by every write the actor makes into it: nothing
// outside the space changes, and each refusal says which link it met.
enum class Layout { LinkedFolder, LinkedFile, FolderSwappedForLink, LinkedStates };
enum class WritePath { ApplyRemote, AdoptMerge, AdoptSetAside, ResolveBoardConflict, PersistAndWrite, SidecarSave };

// Every entry beneath `folder` (links not followed): kind, permission bits and content.
std::map<std::string, std::string> snapshot(const stdfs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    std::string value = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<int>(status.permissions()));
    if (stdfs::is_symlink(status)) value += " -> " + stdfs::read_symlink(entry.path()).string();
    else if (stdfs::is_regular_file(status)) value += " " + read_file(entry.path());
    entries[entry.path().lexically_relative(folder).string()] = value;
  }
  return entries;
}

// A board line of one shape on page "p".
std::string shape_line(std::string_view id, std::string_view fill) {
  return "{\"type\":\"shape\",\"pageId\":\"p\",\"shape\":{\"id\":\"" + std::string(id) + "\",\"fill\":\"" +
         std::string(fill) + "\"}}";
}
// A board whose one shape `s` has the fill given.
std::string board_with(std::string_view fill) {
  return "{\"type\":\"document\"}\n{\"type\":\"page\",\"id\":\"p\",\"order\":1}\n" + shape_line("s", fill);
}
bool writes_a_board(WritePath write_path) { return write_path == WritePath::ResolveBoardConflict; }

// What the write path needs from a peer (actor `peer_id`), the actor holding "apple\n" or
// the red board: a board conflict recorded on the actor, or the update its request sends.
void prepare_write_path(const CrdtActorHandle& actor, const stdfs::path& file, WritePath write_path,
                        std::uint64_t peer_id, Bytes& from_peer) {
  PeerCopy peer(actor, peer_id, file.filename().string());
  if (writes_a_board(write_path)) {
    ASSERT_TRUE(save_and_report(actor, file, board_with("blue")));
    ASSERT_TRUE(peer.edit(board_with("green")));
    (void)apply_remote(actor, full_state(peer.actor), true);
    ASSERT_EQ(conflicts(actor).size(), 1u);
  } else if (write_path == WritePath::AdoptSetAside) {
    from_peer = unrelated_copy(5150, "pear\n");
  } else {
    auto update = peer.edit("apple\npear\n");
    ASSERT_TRUE(update);
    from_peer = write_path == WritePath::AdoptMerge ? full_state(peer.actor) : *update;
  }
}

// Sends the write path's request; its error, or nothing.
std::string run_write_path(const CrdtActorHandle& actor, const stdfs::path& file, WritePath write_path,
                           const Bytes& from_peer) {
  Status done;
  switch (write_path) {
    case WritePath::ApplyRemote:
      if (auto r = apply_remote(actor, from_peer); !r) done = std::unexpected(r.error());
      break;
    case WritePath::AdoptMerge:
    case WritePath::AdoptSetAside:
      if (auto r = adopt(actor, from_peer); !r) done = std::unexpected(r.error());
      break;
    case WritePath::ResolveBoardConflict:
      done = resolve(actor, "shape:s", ConflictChoice::RestoreLost);
      break;
    case WritePath::PersistAndWrite:
      done = *ask<Status>(actor, [&](auto tx) { return CrdtRequest::PersistAndWrite{file.string(), std::move(tx)}; });
      break;
    case WritePath::SidecarSave:
      if (auto r = local_change(actor, "apple\nplum\n"); !r) done = std::unexpected(r.error());
      break;
  }
  return done ? std::string() : done.error();
}

TEST(CrdtActorWrites, NoWriteFollowsALinkOutOfTheSpace) {
  const Layout layouts[] = {Layout::LinkedFolder, Layout::LinkedFile, Layout::FolderSwappedForLink, Layout::LinkedStates};
  const WritePath write_paths[] = {WritePath::ApplyRemote,          WritePath::AdoptMerge,      WritePath::AdoptSetAside,
                                   WritePath::ResolveBoardConflict, WritePath::PersistAndWrite, WritePath::SidecarSave};
  for (Layout layout : layouts) {
    for (WritePath write_path : write_paths) {
      SCOPED_TRACE("layout " + std::to_string(static_cast<int>(layout)) + ", write path " +
                   std::to_string(static_cast<int>(write_path)));
      TempDir dir;
      const stdfs::path root = dir.path() / "space";
      const stdfs::path outside = dir.path() / "outside";
      const bool board = writes_a_board(write_path);
      const std::string name = board ? "docs/b.yxwb" : "docs/x.md";
      const std::string text = board ? board_with("red") : std::string("apple\n");
      stdfs::create_directories(root / ".tarv");
      write_file(outside / name, text);
      if (layout == Layout::LinkedFolder) {
        stdfs::create_directory_symlink(outside / "docs", root / "docs");
      } else if (layout == Layout::LinkedFile) {
        stdfs::create_directories(root / "docs");
        stdfs::create_symlink(outside / name, root / name);
      } else {
        write_file(root / name, text);
      }
      const stdfs::path file = root / name;
      auto actor = CrdtActorHandle::spawn(1001);
      ASSERT_TRUE(load(actor, file));

      // What each write path needs from a peer, made before the layout turns hostile.
      Bytes from_peer;
      ASSERT_NO_FATAL_FAILURE(prepare_write_path(actor, file, write_path, 1002, from_peer));

      if (layout == Layout::FolderSwappedForLink) {
        stdfs::remove_all(outside / "docs");
        stdfs::rename(root / "docs", outside / "docs");
        stdfs::create_directory_symlink(outside / "docs", root / "docs");
      } else if (layout == Layout::LinkedStates) {
        stdfs::rename(root / ".tarv/states", outside / "states");
        stdfs::create_directory_symlink(outside / "states", root / ".tarv/states");
      }
      const auto before = snapshot(outside);

      log::Capture capture;
      // The watcher reports a save; only a file beneath the space is read for it.
      if (write_path == WritePath::SidecarSave && layout == Layout::LinkedStates) write_file(file, "apple\nplum\n");
      const std::string reply_error = run_write_path(actor, file, write_path, from_peer);
      EXPECT_EQ(snapshot(outside), before);

      // The file itself is only written by the paths that write it; a sidecar by every one.
      const bool writes_here = layout == Layout::LinkedStates || write_path != WritePath::SidecarSave;
      const std::string culprit = layout == Layout::LinkedFile     ? "`" + name + "`"
                                  : layout == Layout::LinkedStates ? std::string("`.tarv/states`")
                                                                   : std::string("`docs`");
      const std::string refusal = culprit + " is a symbolic link; writes never follow links out of the space";
      bool refused = reply_error.find(refusal) != std::string::npos;
      for (const auto& record : capture.records())
        if (record.level == log::Level::Error && record.message.find(refusal) != std::string::npos) refused = true;
      EXPECT_EQ(refused, writes_here) << reply_error;
      // The requests that answer for their write say it was refused, never done.
      if (write_path == WritePath::PersistAndWrite || write_path == WritePath::ApplyRemote ||
          write_path == WritePath::ResolveBoardConflict) {
        EXPECT_NE(reply_error.find(refusal), std::string::npos) << reply_error;
      }
      if (write_path == WritePath::ApplyRemote || write_path == WritePath::ResolveBoardConflict) {
        EXPECT_EQ(reply_error.rfind("could not persist CRDT state: ", 0), 0u) << reply_error;
      }
    }
  }
}

// When a save lands during a write-back.
enum class SaveMoment {
  AfterTheRead,          // between the write-back's read and its last look
  AfterTheLastLook,      // between its last look and the replace
  FromAWriterOpenBefore  // a writer that opened the file before the replace writes after it
};

// A save that lands while a write-back is under way is never written over, whichever
// request writes and whenever it lands: it is taken in with the request's own change, and
// both reach the file and the document.
TEST(CrdtActorWrites, ASaveLandingMidWriteIsKeptByEveryWritePath) {
  struct Case {
    WritePath write_path;
    const char* peer_part;  // what the request's own change brings into the file
  };
  const Case cases[] = {{WritePath::ApplyRemote, "pear\n"},       {WritePath::AdoptMerge, "pear\n"},
                        {WritePath::AdoptSetAside, "pear\n"},     {WritePath::ResolveBoardConflict, "\"fill\""},
                        {WritePath::PersistAndWrite, "apple\n"}};
  for (SaveMoment moment : {SaveMoment::AfterTheRead, SaveMoment::AfterTheLastLook, SaveMoment::FromAWriterOpenBefore}) {
    for (const Case& c : cases) {
      // A PersistAndWrite of a file that holds the document already replaces nothing.
      if (moment != SaveMoment::AfterTheRead && c.write_path == WritePath::PersistAndWrite) continue;
      SCOPED_TRACE("moment " + std::to_string(static_cast<int>(moment)) + ", write path " +
                   std::to_string(static_cast<int>(c.write_path)));
      const bool board = writes_a_board(c.write_path);
      Space space;
      const stdfs::path file = space.file(board ? "b.yxwb" : "x.md", board ? board_with("red") : "apple\n");
      auto actor = CrdtActorHandle::spawn(2001);
      ASSERT_TRUE(load(actor, file));
      Bytes from_peer;
      ASSERT_NO_FATAL_FAILURE(prepare_write_path(actor, file, c.write_path, 2002, from_peer));

      // The person saves once, at the worst moment.
      const std::string saved_shape = shape_line("t", "pink");
      const std::string saved = board ? "\n" + saved_shape : std::string("saved meanwhile\n");
      int writes = 0;
      std::thread late_writer;
      const auto save = [&](const stdfs::path& p) {
        if (p != file || writes++ != 0) return;
        if (moment != SaveMoment::FromAWriterOpenBefore) {
          std::ofstream(file, std::ios::app) << saved;
          return;
        }
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        late_writer = std::thread([fd, saved] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          (void)!::write(fd, saved.data(), saved.size());
          ::close(fd);
        });
      };
      if (moment == SaveMoment::AfterTheRead)
        testing::set_between_read_and_write(save);
      else
        testing::set_before_replace(save);
      const std::string reply_error = run_write_path(actor, file, c.write_path, from_peer);
      testing::set_between_read_and_write(nullptr);
      testing::set_before_replace(nullptr);
      if (late_writer.joinable()) late_writer.join();
      EXPECT_EQ(reply_error, "");
      EXPECT_GE(writes, 1);
      const std::string on_disk = read_file(file);
      EXPECT_NE(on_disk.find(board ? saved_shape : saved), std::string::npos) << on_disk;
      EXPECT_NE(on_disk.find(c.peer_part), std::string::npos) << on_disk;
      // Once the watcher reports the save, the document holds what the file holds.
      ASSERT_TRUE(local_change(actor, on_disk));
      EXPECT_EQ(text_of(actor), on_disk);
    }
  }
}

// A board saved whole while a peer's change to another of its lines is written back: the
// save goes in as the change from the text last known on disk, so the peer's line stays.
TEST(CrdtActorWrites, ABoardSavedMidWriteKeepsThePeersChangeToAnotherLine) {
  const auto board = [](std::string_view s_fill, std::string_view u_fill) {
    return "{\"type\":\"document\"}\n{\"type\":\"page\",\"id\":\"p\",\"order\":1}\n" + shape_line("s", s_fill) + "\n" +
           shape_line("u", u_fill);
  };
  for (SaveMoment moment : {SaveMoment::AfterTheRead, SaveMoment::AfterTheLastLook}) {
    SCOPED_TRACE("moment " + std::to_string(static_cast<int>(moment)));
    Space space;
    const stdfs::path file = space.file("b.yxwb", board("red", "blue"));
    auto actor = CrdtActorHandle::spawn(2101);
    ASSERT_TRUE(load(actor, file));
    PeerCopy peer(actor, 2102);
    ASSERT_TRUE(peer.edit(board("red", "green")));
    // The person's editor writes the whole board, with its change to `s`, from the file as it was.
    int writes = 0;
    const auto save = [&](const stdfs::path& p) {
      if (p == file && writes++ == 0) write_file(file, board("pink", "blue"));
    };
    if (moment == SaveMoment::AfterTheRead)
      testing::set_between_read_and_write(save);
    else
      testing::set_before_replace(save);
    auto applied = apply_remote(actor, full_state(peer.actor));  // with its notes of the lines it took in
    testing::set_between_read_and_write(nullptr);
    testing::set_before_replace(nullptr);
    ASSERT_TRUE(applied) << applied.error();
    const std::string on_disk = read_file(file);
    EXPECT_NE(on_disk.find(shape_line("s", "pink")), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find(shape_line("u", "green")), std::string::npos) << on_disk;
    EXPECT_EQ(text_of(actor), on_disk);
  }
}

// The inode at the path, or 0 when nothing stands there.
ino_t inode_at(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `then` on a thread of its own once another file has taken the path's place (a
// write-back's replace), waiting 10 s at most; join() waits for it.
class OnReplace {
 public:
  OnReplace(const stdfs::path& path, std::function<void()> then) {
    const ino_t before = inode_at(path);
    thread_ = std::thread([path, before, then = std::move(then)] {
      for (int i = 0; i < 10000 && inode_at(path) == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      then();
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~OnReplace() { join(); }

 private:
  std::thread thread_;
};

// An editor's whole-file save, made from the file as the editor read it and renamed over
// the file only after a write-back replaced it: the save is the person's edit of the text
// they had, not a deletion of what the write-back brought. A peer's change, and a line
// appended here that a write-back had to put back, both stay in the document and, once
// the watcher reports the save, in the file. A save made after the write-back stood in
// place still deletes what it leaves out.
TEST(CrdtActorWrites, AnEditorsSaveMadeBeforeAWriteBackAndRenamedOverItDeletesNothing) {
  enum class Save {
    ReadBeforeTheReplace,   // read just before the write-back's replace
    AppendedToLater,        // the same, and a line appended to it well after
    ReadBeforeThePutBack,   // read after a replace that a late append then had to be put back over
    MadeAfterTheWriteBack,  // the person saw the peer's line and removed it
  };
  struct Case {
    const char* name;
    Save save;
    std::string expected;
  };
  const Case cases[] = {
      {"read before the replace", Save::ReadBeforeTheReplace, "apple\npear\nsaved\n"},
      {"read before the replace, appended to later", Save::AppendedToLater, "apple\npear\nsaved\nmore\n"},
      {"read before the put-back of a late append", Save::ReadBeforeThePutBack, "apple\npear\nlate\nsaved\n"},
      {"made after the write-back", Save::MadeAfterTheWriteBack, "apple\nsaved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Space space;
    const stdfs::path file = space.file("x.md", "apple\n");
    const stdfs::path swap = space.root() / ".x.md.swp";
    auto actor = CrdtActorHandle::spawn(2201);
    ASSERT_TRUE(load(actor, file));
    PeerCopy peer(actor, 2202, "x.md");
    auto from_peer = peer.edit("apple\npear\n");
    ASSERT_TRUE(from_peer);

    int looks = 0, replaces = 0;
    std::optional<OnReplace> late_append, rename_save;
    const auto editor_reads = [&] { write_file(swap, read_file(file) + "saved\n"); };
    const auto rename_after_the_replace = [&] {
      rename_save.emplace(file, [&] { stdfs::rename(swap, file); });
    };
    testing::set_between_read_and_write([&](const stdfs::path&) {
      // The append returned before the editor reads: the person's own line is in what they see.
      if (c.save == Save::ReadBeforeThePutBack && ++looks == 2) {
        if (late_append) late_append->join();
        editor_reads();
      }
    });
    testing::set_before_replace([&](const stdfs::path&) {
      ++replaces;
      if ((c.save == Save::ReadBeforeTheReplace || c.save == Save::AppendedToLater) && replaces == 1) {
        editor_reads();
        rename_after_the_replace();
      } else if (c.save == Save::ReadBeforeThePutBack && replaces == 1) {
        // `echo late >> x.md`, opened just before the replace, written just after it.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        late_append.emplace(file, [fd] {
          (void)!::write(fd, "late\n", 5);
          ::close(fd);
        });
      } else if (c.save == Save::ReadBeforeThePutBack && replaces == 2) {
        rename_after_the_replace();
      }
    });
    auto applied = apply_remote(actor, *from_peer);
    testing::set_between_read_and_write(nullptr);
    testing::set_before_replace(nullptr);
    ASSERT_TRUE(applied) << applied.error();
    if (late_append) late_append->join();
    if (rename_save) rename_save->join();
    if (c.save == Save::MadeAfterTheWriteBack || c.save == Save::AppendedToLater) {
      // Past the time an editor that read the file before the write-back may still be saving.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    if (c.save == Save::MadeAfterTheWriteBack) {
      ASSERT_EQ(read_file(file), "apple\npear\n");
      write_file(swap, "apple\nsaved\n");
      stdfs::rename(swap, file);
    } else if (c.save == Save::AppendedToLater) {
      std::ofstream(file, std::ios::app) << "more\n";
    }
    // The watcher reports the save.
    ASSERT_TRUE(local_change(actor, read_file(file)));
    EXPECT_EQ(text_of(actor), c.expected);
    EXPECT_EQ(read_file(file), c.expected);
  }
}

// The watcher's read of a file may be older than the actor's write of a peer's change:
// the file as it is now is taken in, against the text last known on it, so a stale read
// never deletes what the peer added.
TEST(CrdtActor, ALocalChangeTakesInTheFileAsItIsNowNotAStaleRead) {
  struct Case {
    const char* name;
    std::string saved_before;  // on disk when the peer's change arrives (none: as loaded)
    std::string reported;      // what the watcher read, before the write-back
    std::string saved_after;   // saved after the write-back (none: nothing)
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the stale read is the loaded text", "", "one\n", "", "one\npeer\n"},
      {"the stale read holds a save already taken in", "one\nlocal\n", "one\nlocal\n", "", "one\nlocal\npeer\n"},
      {"a later save is still taken in", "", "one\n", "zero\none\npeer\n", "zero\none\npeer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Space space;
    const auto path = space.file("notes.md", "one\n");
    auto actor = CrdtActorHandle::spawn(3001);
    ASSERT_TRUE(load(actor, path));
    PeerCopy peer(actor, 3002);
    auto from_peer = peer.edit("one\npeer\n");
    ASSERT_TRUE(from_peer);

    if (!c.saved_before.empty()) write_file(path, c.saved_before);
    ASSERT_TRUE(apply_remote(actor, *from_peer));
    if (!c.saved_after.empty()) write_file(path, c.saved_after);
    ASSERT_TRUE(local_change(actor, c.reported));
    EXPECT_EQ(text_of(actor), c.expected);
    EXPECT_EQ(read_file(path), c.expected);
  }
}

mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A private file stays private through a peer's write-back, and every copy set aside
// from it, of text or of bytes that are not text, is as private as the file.
TEST(CrdtActorWrites, APrivateFileAndItsSetAsideCopiesStayPrivate) {
  const mode_t old_mask = ::umask(022);
  Space space;
  const auto path = space.file("diary.md", "apple\n");
  ::chmod(path.c_str(), 0600);
  auto actor = CrdtActorHandle::spawn(2001);
  ASSERT_TRUE(load(actor, path));
  auto peer = CrdtActorHandle::spawn(2002);
  TempDir loose;
  write_file(loose.path() / "diary.md", "");
  ASSERT_TRUE(load(peer, loose.path() / "diary.md"));
  ASSERT_TRUE(apply_remote(peer, full_state(actor), false));
  auto update = local_change(peer, "apple\npear\n");
  ASSERT_TRUE(update);
  ASSERT_TRUE(apply_remote(actor, *update));
  EXPECT_EQ(read_file(path), "apple\npear\n");
  EXPECT_EQ(mode_of(path), 0600u);

  // Bytes that are not text, met before a peer's change, are kept aside privately.
  write_file(path, std::string("\xFF\xFE", 2));
  ASSERT_TRUE(apply_remote(actor, *local_change(peer, "apple\npear\nplum\n")));
  EXPECT_EQ(mode_of(path), 0600u);

  // Two unrelated copies: ours is set aside under a copy name, as private as the file.
  ASSERT_TRUE(local_change(actor, "apricot\n"));
  write_file(path, "apricot\n");
  auto outcome = adopt(actor, unrelated_copy(2003, "zucchini\n"));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->choice, AdoptChoice::SetAside);
  std::vector<std::string> copies;
  for (const auto& entry : stdfs::directory_iterator(space.root())) {
    if (!entry.is_regular_file() || entry.path() == path) continue;
    copies.push_back(read_file(entry.path()));
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"apricot\n", std::string("\xFF\xFE", 2)}));
  EXPECT_EQ(read_file(path), "zucchini\n");
  EXPECT_EQ(mode_of(path), 0600u);
  ::umask(old_mask);
}

std::string history_of(const CrdtActorHandle& a) {
  auto doc = crdt::CrdtDocument::from_state(full_state(a));
  EXPECT_TRUE(doc);
  std::string text = doc ? doc->history_text() : std::string();
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// The doctor report of spaces whose sidecars the actors wrote: each row shows the file's
// real history, and two devices' reports compare by content and by history.
TEST(DoctorReport, ShowsTheHistoriesTheActorsSavedAndTwoDevicesCompare) {
  Space a, b;
  const std::vector<std::string> names = {"notes.md", "docs/plan.md", "same.md"};
  std::map<std::string, CrdtActorHandle> here, there;
  for (const auto& name : names) {
    const bool seeded_apart = name == "same.md";  // made on each device, never synced
    here.emplace(name, CrdtActorHandle::spawn(3001));
    there.emplace(name, CrdtActorHandle::spawn(3002));
    ASSERT_TRUE(load(here.at(name), a.file(name, "first line\n")));
    ASSERT_TRUE(load(there.at(name), b.file(name, seeded_apart ? "first line\n" : "")));
    if (!seeded_apart) {
      ASSERT_TRUE(apply_remote(there.at(name), full_state(here.at(name))));
    }
  }
  ASSERT_TRUE(save_and_report(here.at("notes.md"), a.root() / "notes.md", "first line\nsecond\n"));
  ASSERT_TRUE(apply_remote(there.at("notes.md"), full_state(here.at("notes.md"))));

  const workspace::fingerprint::SpaceFingerprint fp_a = workspace::fingerprint::fingerprint_space(a.root(), crdt::bridge::SidecarHistories{});
  ASSERT_EQ(fp_a.rows.size(), 3u);
  EXPECT_EQ(fp_a.sidecar_count, 3u);
  for (const auto& row : fp_a.rows) {
    SCOPED_TRACE(row.path);
    EXPECT_TRUE(row.history.starts_with("{3001:")) << row.history;
    EXPECT_EQ(row.history, history_of(here.at(row.path)));
  }
  const std::string report_a = workspace::fingerprint::render_report(fp_a);
  auto report_b = [&] { return workspace::fingerprint::render_report(workspace::fingerprint::fingerprint_space(b.root(), crdt::bridge::SidecarHistories{})); };
  const std::string first = workspace::fingerprint::compare_reports(report_a, report_b(), "b.txt");
  EXPECT_EQ(first.find("DIVERGED"), std::string::npos) << first;
  EXPECT_NE(first.find("LATENT — 1 file(s)"), std::string::npos) << first;
  EXPECT_NE(first.find("  same.md\n      here: {3001:"), std::string::npos) << first;

  // An edit on one device alone makes its copy differ.
  ASSERT_TRUE(save_and_report(there.at("docs/plan.md"), b.root() / "docs/plan.md", "first line\nonly on b\n"));
  const std::string second = workspace::fingerprint::compare_reports(report_a, report_b(), "b.txt");
  EXPECT_NE(second.find("DIVERGED — 1 file(s)"), std::string::npos) << second;
  EXPECT_NE(second.find("\n  docs/plan.md\n"), std::string::npos) << second;

  // A damaged sidecar shows as such, not as a history.
  const std::string id = file_id(here.at("same.md"));
  here.erase("same.md");
  write_file(a.root() / ".tarv/states" / (id + ".crdt"), "\xFF\xFF\xFF");
  std::string damaged;
  for (const auto& row : workspace::fingerprint::fingerprint_space(a.root(), crdt::bridge::SidecarHistories{}).rows)
    if (row.path == "same.md") damaged = row.history;
  EXPECT_TRUE(damaged.starts_with("<unreadable_history:_CRDT_state_exists_but_could_not_be_parsed")) << damaged;
}

// The sender's trace id travels with the request into every line the actor logs for it.
TEST(CrdtActor, ARequestsTraceIdIsOnTheActorsLogLinesForIt) {
  Space space;
  const auto path = space.file("traced.md", "text");
  auto actor = CrdtActorHandle::spawn();
  log::Capture capture;
  for (const std::optional<std::string>& trace : {std::optional<std::string>("delta-42"), std::optional<std::string>()}) {
    auto [tx, rx] = async::oneshot<Result<Bytes>>();
    ASSERT_TRUE(CrdtActorHandle::send_request(
        actor.sender(), CrdtRequest{CrdtRequest::LoadFile{path.string(), std::nullopt, false, std::move(tx)}}, trace));
    ASSERT_TRUE(rx.recv_blocking());
  }
  auto loads = capture.with_op("crdt_load_file");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].spans, std::vector<std::string>{"crdt_actor"});
  EXPECT_EQ(loads[0].field("trace_id"), "delta-42");
  EXPECT_EQ(loads[1].spans, std::vector<std::string>{"crdt_actor"});
  EXPECT_EQ(loads[1].field("trace_id"), "");
}

// Loading a file whose identity the manifest already holds parses the manifest through
// the actors' cache; that parse counts in the manifest statistics, and a cache hit does not.
TEST(CrdtActor, ParsesThroughTheManifestCacheCountInTheStatistics) {
  Space space;
  const auto path = space.file("counted.md", "text");
  {
    auto first = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(first, path));  // records the identity
  }
  // Another writer's save: the same manifest in other bytes, so the cache must parse again.
  const auto manifest_path = space.root() / ".tarv/space-manifest.json";
  write_file(manifest_path, read_file(manifest_path) + "\n");
  const std::size_t manifest_bytes = read_file(manifest_path).size();
  for (std::size_t expected_parses : {1u, 0u}) {
    log::Capture capture;
    auto actor = CrdtActorHandle::spawn();
    ASSERT_TRUE(load(actor, path));
    auto parses = capture.with_op("manifest_parsed");
    ASSERT_EQ(parses.size(), expected_parses);
    if (expected_parses) {
      EXPECT_EQ(parses[0].field("bytes"), std::to_string(manifest_bytes));
      EXPECT_NE(parses[0].field("count"), "");
    }
  }
}

// A file its requester has just written comes with the document it decoded: the actor
// takes it only for the id the file has, while the file beneath the space still holds
// exactly the bytes written, and only when it was made under the actor's own author.
// Otherwise the file is read as always (here: no sidecar, so seeded from what is there).
TEST(CrdtActor, APreparedDocumentIsTakenOnlyForItsIdAndTheBytesWritten) {
  enum class Change {
    None,
    EditedAfterTheWrite,
    MoreAfterTheBytes,
    CutShort,
    OneByteOther,
    AnotherIdRecorded,
    OtherAuthor,
    LinkInItsPlace
  };
  struct Case {
    const char* name;
    Change change;
    bool taken;
    bool long_text = false;  // many read blocks long, its last one part full
  };
  const Case cases[] = {{"as written", Change::None, true},
                        {"as written, a long text", Change::None, true, true},
                        {"edited after the write", Change::EditedAfterTheWrite, false},
                        {"the bytes written and more after them", Change::MoreAfterTheBytes, false, true},
                        {"the bytes written cut short", Change::CutShort, false, true},
                        {"one byte other, in a later block", Change::OneByteOther, false, true},
                        {"the path already has another id", Change::AnotherIdRecorded, false},
                        {"made under another author", Change::OtherAuthor, false},
                        {"a link in its place", Change::LinkInItsPlace, false}};
  const std::string id = "0a1b2c3d-0000000077";
  std::string long_lines;
  for (int i = 0; long_lines.size() < 150'000; ++i) long_lines += "line " + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Space space;
    const std::string tail = c.long_text ? long_lines : "";
    const std::string bytes = "alpha\r\nbeta\n" + tail;
    const auto path = space.file("notes.md", bytes);
    // The peer's history of the text, as a receive round has it.
    TempDir other;
    write_file(other.path() / "notes.md", "alpha\nbeta\n" + tail);
    auto peer = CrdtActorHandle::spawn(7001);
    ASSERT_TRUE(load(peer, other.path() / "notes.md"));
    const Bytes history = full_state(peer);
    auto document = [&] {
      crdt::client_id::ThreadOverride author(c.change == Change::OtherAuthor ? 6001 : 5001);
      return crdt::CrdtDocument::from_state(history);
    }();
    ASSERT_TRUE(document);
    if (c.change == Change::EditedAfterTheWrite) write_file(path, "alpha\nedited\n");
    if (c.change == Change::MoreAfterTheBytes) write_file(path, bytes + "more\n");
    if (c.change == Change::CutShort) write_file(path, bytes.substr(0, bytes.size() - 1));
    if (c.change == Change::OneByteOther) {
      std::string other_bytes = bytes;
      other_bytes[other_bytes.size() - 20] = 'X';
      write_file(path, other_bytes);
    }
    if (c.change == Change::AnotherIdRecorded) {
      auto first = CrdtActorHandle::spawn(5001);
      ASSERT_TRUE(load_given(first, path, "0a1b2c3d-0000000078"));
    }
    if (c.change == Change::LinkInItsPlace) {
      write_file(space.dir.path() / "outside.md", bytes);
      stdfs::remove(path);
      stdfs::create_symlink(space.dir.path() / "outside.md", path);
    }
    auto actor = CrdtActorHandle::spawn(5001);
    auto loaded = *ask<Result<Bytes>>(actor, [&](auto tx) {
      return CrdtRequest::LoadFile{path.string(), id, true, std::move(tx),
                                   PreparedDocument{std::move(*document), bytes, id}};
    });
    ASSERT_TRUE(loaded) << loaded.error();
    const std::string history_text = state_vector_text(state_vector(actor));
    EXPECT_EQ(history_text.find("7001:") != std::string::npos, c.taken) << history_text;
    if (c.taken) {
      EXPECT_EQ(text_of(actor), "alpha\nbeta\n" + tail);
    }
    if (c.change == Change::EditedAfterTheWrite) {
      EXPECT_EQ(text_of(actor), "alpha\nedited\n");
    }
    if (c.change == Change::AnotherIdRecorded) {
      EXPECT_EQ(file_id(actor), "0a1b2c3d-0000000078");
    }
  }
}

}  // namespace
}  // namespace tarv::crdt::actor
