#include "watcher/reconciler.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crdt/actor.h"
#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "platform/fs/stamp.h"
#include "platform/hash/fast_hash.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/crlf.h"
#include "protocol/frame.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"
#include "workspace/scan.h"

namespace tarv::watcher::reconciler {
namespace {
namespace fs = std::filesystem;
using watcher::anti_loop::AntiLoop;
using test::read_file;
using test::TempDir;
using test::write_file;
using Events = std::vector<WorkspaceEvent>;

void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct ReconcilePass : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "space";
  workspace::SpaceManifest copy{.space_id = "space-1"};
  ReconcileMemory memory;
  AntiLoop anti_loop;

  void SetUp() override { fs::create_directories(root); }

  Events pass() {
    auto r = reconcile_space(root, copy, &anti_loop, memory);
    EXPECT_TRUE(r) << (r ? "" : r.error().into_io_error());
    return r ? *r : Events{};
  }
  workspace::SpaceManifest stored() {
    auto m = workspace::SpaceManifest::load(root);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : workspace::SpaceManifest{};
  }
  fs::path sidecar(const std::string& rel) {
    return root / ".tarv/states" / (stored().files.at(rel).crdt_id + ".crdt");
  }
};

TEST_F(ReconcilePass, FirstPassRecordsVisibleFilesOnlyAndReportsThemCreated) {
  write_file(root / "a.md", "alpha\r\n");
  write_file(root / "sub/b.md", "beta");
  write_file(root / ".hidden/c.md", "no");
  write_file(root / "sub/.d.md", "no");
  write_file(root / ".tarvignore", "x");
  fs::path outside = dir.path() / "outside";
  write_file(outside / "secret.md", "secret");
  fs::create_symlink(outside / "secret.md", root / "link.md");
  fs::create_directory_symlink(outside, root / "linked-dir");

  EXPECT_EQ(pass(), (Events{WorkspaceEvent::Created{"a.md"}, WorkspaceEvent::Created{"sub/b.md"}}));
  auto m = stored();
  ASSERT_EQ(m.files.size(), 2u);
  const workspace::FileMeta& a = m.files.at("a.md");
  EXPECT_FALSE(a.crdt_id.empty());
  EXPECT_EQ(a.size, 7u);
  EXPECT_EQ(a.fast_hash, *hash::fast_hash(root / "a.md", 7));
  EXPECT_EQ(a.last_known_hash, a.fast_hash);
  EXPECT_EQ(a.content_hash, hash::hex(workspace::scan::text_content_hash("alpha\n")));
  EXPECT_TRUE(fs::exists(sidecar("a.md")));
  EXPECT_EQ(copy, m);

  // Nothing changed: nothing to report, also for files hashed again for their recent time.
  EXPECT_EQ(pass(), Events{});
}

TEST_F(ReconcilePass, ChangesWhileStoppedComeInRenameDeleteCreateModifyOrder) {
  write_file(root / "keep.md", "keep");
  write_file(root / "moved.md", "moved");
  write_file(root / "edited-move.md", "before");
  write_file(root / "gone.md", "gone");
  write_file(root / "edit.md", "v1");
  pass();
  const workspace::SpaceManifest before = stored();
  const fs::path gone_sidecar = sidecar("gone.md");
  const fs::path edited_move_sidecar = sidecar("edited-move.md");

  fs::create_directories(root / "dir");
  write_file(root / "dir/moved.md", "moved");
  fs::remove(root / "moved.md");
  fs::rename(root / "edited-move.md", root / "other.md");
  write_file(root / "other.md", "after!");
  fs::remove(root / "gone.md");
  write_file(root / "edit.md", "v2 longer");
  write_file(root / "new.md", "new");

  // A fresh engine after a restart: its memory starts empty.
  memory = ReconcileMemory{};
  copy = workspace::SpaceManifest{.space_id = "space-1"};
  EXPECT_EQ(pass(), (Events{WorkspaceEvent::Renamed{"moved.md", "dir/moved.md"}, WorkspaceEvent::Deleted{"edited-move.md"},
                            WorkspaceEvent::Deleted{"gone.md"}, WorkspaceEvent::Created{"new.md"},
                            WorkspaceEvent::Created{"other.md"}, WorkspaceEvent::Modified{"edit.md"}}));
  auto m = stored();
  EXPECT_EQ(m.files.at("dir/moved.md").crdt_id, before.files.at("moved.md").crdt_id);
  EXPECT_EQ(m.files.at("dir/moved.md").last_known_hash, before.files.at("moved.md").last_known_hash);
  EXPECT_FALSE(m.files.contains("moved.md"));
  EXPECT_FALSE(m.deleted.contains("moved.md"));
  EXPECT_NE(m.files.at("other.md").crdt_id, before.files.at("edited-move.md").crdt_id);
  EXPECT_FALSE(fs::exists(gone_sidecar));
  EXPECT_FALSE(fs::exists(edited_move_sidecar));
  EXPECT_EQ(m.deleted.at("gone.md").content_hash, before.files.at("gone.md").content_hash);
  EXPECT_TRUE(m.renamed.empty());
  EXPECT_EQ(m.files.at("edit.md").last_known_hash, *hash::fast_hash(root / "edit.md", 9));
}

TEST_F(ReconcilePass, DeletionWithoutRecordedHashTakesItFromTheSidecar) {
  write_file(root / "a.md", "line\r\n");
  pass();
  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [](workspace::SpaceManifest& m) -> Status {
    m.files.at("a.md").content_hash.clear();
    return {};
  }));
  fs::remove(root / "a.md");
  EXPECT_EQ(pass(), Events{WorkspaceEvent::Deleted{"a.md"}});
  EXPECT_EQ(stored().deleted.at("a.md").content_hash, hash::hex(workspace::scan::text_content_hash("line\n")));
}

TEST_F(ReconcilePass, TheGateHashesWhenTimeMovesEitherWayOrFellInTheRecordingSecond) {
  const std::int64_t t = 1'700'000'000;
  write_file(root / "back.md", "aaaa");
  set_mtime(root / "back.md", t);
  write_file(root / "touched.md", "same");
  set_mtime(root / "touched.md", t);
  write_file(root / "quiet.md", "cccc");
  set_mtime(root / "quiet.md", t);
  // Recorded with a time in the second of the pass (the future stands in for "now").
  const std::int64_t soon = std::time(nullptr) + 30;
  write_file(root / "same-second.md", "dddd");
  set_mtime(root / "same-second.md", soon);
  // Longer than the fast hash's head: one edited past it, one only touched.
  std::string long_text(104'000, 'a');
  for (const char* name : {"past-head.md", "touched-long.md"}) {
    write_file(root / name, long_text);
    set_mtime(root / name, t);
  }
  pass();

  write_file(root / "back.md", "bbbb");  // same size, time moved backwards
  set_mtime(root / "back.md", t - 100);
  set_mtime(root / "touched.md", t + 100);  // newer time, same content
  write_file(root / "quiet.md", "zzzz");    // same size, same time: the fast hash is not asked
  set_mtime(root / "quiet.md", t);
  write_file(root / "same-second.md", "eeee");  // same size within the recording second
  set_mtime(root / "same-second.md", soon);
  long_text[80'000] = 'b';  // same size, same first 64 KiB
  write_file(root / "past-head.md", long_text);
  set_mtime(root / "past-head.md", t + 100);
  set_mtime(root / "touched-long.md", t + 100);

  log::Capture capture;
  EXPECT_EQ(pass(), (Events{WorkspaceEvent::Modified{"back.md"}, WorkspaceEvent::Modified{"past-head.md"},
                            WorkspaceEvent::Modified{"same-second.md"}}));
  EXPECT_EQ(stored().files.at("past-head.md").content_hash, hash::hex(workspace::scan::text_content_hash(long_text)));
  auto match = capture.with_op("reconcile_hash_match");
  ASSERT_EQ(match.size(), 2u);
  EXPECT_EQ(match[0].field("path"), "touched-long.md");
  EXPECT_EQ(match[1].field("path"), "touched.md");
  auto closed = capture.with_op("reconcile_gate_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("path"), "quiet.md");
}

TEST_F(ReconcilePass, TheSyncLayersOwnWriteIsNoEditButALaterEditIs) {
  write_file(root / "a.md", "one");
  write_file(root / "b.md", "two");
  pass();
  const std::string a = (root / "a.md").string(), b = (root / "b.md").string();
  write_file(root / "a.md", "peer text");
  anti_loop.issue_credit(a);
  anti_loop.record_written_hash(a, *hash::fast_hash(root / "a.md", 9));
  write_file(root / "b.md", "peer text");
  anti_loop.record_written_hash(b, *hash::fast_hash(root / "b.md", 9));
  write_file(root / "b.md", "user edit");

  log::Capture capture;
  EXPECT_EQ(pass(), Events{WorkspaceEvent::Modified{"b.md"}});
  EXPECT_TRUE(capture.has_op("reconcile_edited_after_sync_write"));
  EXPECT_EQ(anti_loop.outstanding(a), 0u);
  EXPECT_EQ(anti_loop.take_written_hash(a), std::nullopt);
  EXPECT_EQ(stored().files.at("a.md").last_known_hash, *hash::fast_hash(root / "a.md", 9));
}

// A file given its id by the actor that read it has a record with the id alone. The
// first pass learns its content without calling it an edit, unless it may have changed
// after that record was saved, or a write of the sync layer still waits for its event.
TEST_F(ReconcilePass, ARecordHoldingOnlyAClaimedIdLearnsTheContentWithoutAnEdit) {
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  struct File {
    const char* name;
    std::int64_t mtime;
    bool credit;
    bool modified;
  };
  const std::vector<File> files = {
      {"read-long-ago.md", now - 100, false, false},
      {"changed-at-the-save.md", now, false, true},
      {"changed-just-before-the-save.md", now - 1, false, true},
      {"own-write-waiting.md", now - 100, true, true},
  };
  for (const auto& f : files) {
    write_file(root / f.name, std::string("text of ") + f.name);
    set_mtime(root / f.name, f.mtime);
  }
  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [&](workspace::SpaceManifest& m) -> Status {
    std::uint64_t n = 1;
    for (const auto& f : files) m.files[f.name].crdt_id = "0a1b2c3d-000000000" + std::to_string(n++);
    return {};
  }));
  // The save may fall in the second after `now`; the rule is judged against the save's time.
  set_mtime(workspace::SpaceManifest::path_in(root), now);
  for (const auto& f : files)
    if (f.credit) anti_loop.issue_credit((root / f.name).string());
  Events want;
  for (const auto& f : files)
    if (f.modified) want.push_back(WorkspaceEvent::Modified{f.name});
  auto got = pass();
  const auto by_text = [](const WorkspaceEvent& x, const WorkspaceEvent& y) { return describe(x) < describe(y); };
  std::sort(got.begin(), got.end(), by_text);
  std::sort(want.begin(), want.end(), by_text);
  EXPECT_EQ(got, want);
  // The record now knows the content: a later edit is one.
  const workspace::FileMeta learned = stored().files.at("read-long-ago.md");
  EXPECT_EQ(learned.last_known_hash, *hash::fast_hash(root / "read-long-ago.md", learned.size));
  EXPECT_FALSE(learned.content_hash.empty());
  write_file(root / "read-long-ago.md", "edited later");
  set_mtime(root / "read-long-ago.md", now - 50);
  EXPECT_EQ(pass(), Events{WorkspaceEvent::Modified{"read-long-ago.md"}});
}

// Files loaded into their actors before the first pass, as starting sync does: the load
// claims the id (a record with the id alone) and then reads the file. Every file's time
// falls in the second of the manifest's save. The pass reports exactly the files changed
// after the load read them, whatever their size and time say, and the records learn the
// content they hold now: for files written just before the load (whose metadata cannot
// vouch for the read), and for files written well before it (whose metadata can).
TEST_F(ReconcilePass, AFileItsActorLoadedIsKnownContentAndOnlyAnEditAfterTheLoadIsReported) {
  const std::string big(100 * 1024, 'b');  // past the fast hash's head
  struct File {
    std::string name;
    std::string text;
    std::optional<std::string> after_load;  // written once the load has answered
    bool dated_back = false;                // its time then set long before the manifest's save
  };
  const std::vector<File> files = {
      {"untouched.md", "as it was\n", std::nullopt},
      {"same-size-edit.md", "as it was\n", "as it is!\n"},
      {"grown.md", "short\n", "short, then longer\n"},
      {"binary.bin", std::string("\xff\xfe\x00\x01", 4), std::nullopt},
      {"binary-edited.bin", std::string("\xff\xfe\x00\x01", 4), std::string("\xff\xfe\x00\x02", 4)},
      {"big.md", big, std::nullopt},
      {"big-tail-edit.md", big, big.substr(0, big.size() - 1) + "c"},
      {"edited-back.md", "first\n", "first\n"},  // rewritten with the bytes the load read
      {"edited-dated-back.md", "as it was\n", "as it is!\n", true},
      {"untouched-dated-back.md", "as it was\n", std::nullopt, true},
  };
  for (const bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "written well before the load" : "written just before the load");
    root = dir.path() / (aged ? "aged" : "fresh");
    copy = workspace::SpaceManifest{.space_id = "space-1"};
    memory = ReconcileMemory{};
    ASSERT_TRUE(workspace::ensure_states_dir(root));
    for (const auto& f : files) write_file(root / f.name, f.text);
    if (aged) std::this_thread::sleep_for(std::chrono::nanoseconds(2 * tarv::fs::kFileClockStepNs));
    {
      std::vector<crdt::actor::CrdtActorHandle> actors;
      for (const auto& f : files) {
        actors.push_back(crdt::actor::CrdtActorHandle::spawn());
        auto [tx, rx] = async::oneshot<Result<crdt::actor::Bytes>>();
        ASSERT_TRUE(crdt::actor::CrdtActorHandle::send_request(
            actors.back().sender(),
            crdt::actor::CrdtRequest{
                crdt::actor::CrdtRequest::LoadFile{(root / f.name).string(), std::nullopt, false, std::move(tx)}}));
        auto loaded = rx.recv_blocking();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->has_value(), !f.name.ends_with(".bin")) << f.name;
      }
      for (auto& actor : actors) actor.stop_blocking();
    }
    for (const auto& f : files) {
      ASSERT_TRUE(stored().files.at(f.name).last_known_hash.empty()) << f.name;  // the id alone
      if (f.after_load) write_file(root / f.name, *f.after_load);
      if (f.dated_back) set_mtime(root / f.name, static_cast<std::int64_t>(::time(nullptr)) - 100);
    }
    Events want;
    for (const auto& f : files)
      if (f.after_load && *f.after_load != f.text) want.push_back(WorkspaceEvent::Modified{f.name});
    auto got = pass();
    const auto by_text = [](const WorkspaceEvent& x, const WorkspaceEvent& y) { return describe(x) < describe(y); };
    std::sort(got.begin(), got.end(), by_text);
    std::sort(want.begin(), want.end(), by_text);
    EXPECT_EQ(got, want);
    const workspace::SpaceManifest m = stored();
    for (const auto& f : files) {
      const workspace::FileMeta& r = m.files.at(f.name);
      const std::string now = f.after_load.value_or(f.text);
      EXPECT_EQ(r.last_known_hash, *hash::fast_hash(root / f.name, now.size())) << f.name;
      EXPECT_EQ(r.content_hash, hash::hex(workspace::scan::text_content_hash(now))) << f.name;
    }
    // What the loads read is used once: a later edit of the same size is an edit.
    write_file(root / "untouched.md", "as it is!\n");
    EXPECT_EQ(pass(), Events{WorkspaceEvent::Modified{"untouched.md"}});
  }
}

TEST_F(ReconcilePass, DeletionRecordsGoForFoldersAndRecreatedFiles) {
  write_file(root / "again.md", "x");
  write_file(root / "folder/f.md", "y");
  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [](workspace::SpaceManifest& m) -> Status {
    m.record_deletion("again.md", {}, 5);
    m.record_deletion("folder", {}, 5);
    m.record_deletion("still-gone.md", {}, 5);
    return {};
  }));
  pass();
  auto m = stored();
  EXPECT_FALSE(m.deleted.contains("again.md"));
  EXPECT_FALSE(m.deleted.contains("folder"));
  EXPECT_TRUE(m.deleted.contains("still-gone.md"));
}

TEST_F(ReconcilePass, AnUnreadableManifestIsRefusedAndNothingChanges) {
  write_file(root / "a.md", "x");
  write_file(root / ".tarv/space-manifest.json", "{ not json");
  auto r = reconcile_space(root, copy, &anti_loop, memory);
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(root / ".tarv/space-manifest.json"), "{ not json");
  EXPECT_FALSE(fs::exists(root / ".tarv/states"));
}

TEST_F(ReconcilePass, ASidecarSeededUnderAnIdTheMergeDiscardsIsRemoved) {
  write_file(root / "a.md", "x");
  memory.before_merge = [&] {
    // A CRDT actor records the file under its own id while the pass runs.
    ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [](workspace::SpaceManifest& m) -> Status {
      m.files["a.md"].crdt_id = "0a1b2c3d-0000000099";
      return {};
    }));
  };
  EXPECT_EQ(pass(), Events{WorkspaceEvent::Created{"a.md"}});
  EXPECT_EQ(stored().files.at("a.md").crdt_id, "0a1b2c3d-0000000099");
  std::vector<fs::path> sidecars;
  for (const auto& e : fs::directory_iterator(root / ".tarv/states"))
    if (e.path().extension() == ".crdt") sidecars.push_back(e.path());
  EXPECT_TRUE(sidecars.empty()) << sidecars.front();
}

// Runs `body` as an unprivileged user, who owns the space, where permission bits count.
int run_unprivileged(const fs::path& tree, const std::function<int()>& body) {
  return test::run_unprivileged(body, tree);
}

TEST_F(ReconcilePass, FilesBelowAnUnreadableFolderKeepTheirRecords) {
  write_file(root / "locked/a.md", "x");
  write_file(root / "open.md", "y");
  pass();
  int code = run_unprivileged(root, [&]() -> int {
    ::chmod((root / "locked").c_str(), 0);
    log::Capture capture;
    memory = ReconcileMemory{};
    auto r = reconcile_space(root, copy, &anti_loop, memory);
    ::chmod((root / "locked").c_str(), 0755);
    if (!r) return 1;
    if (!r->empty()) return 2;
    if (!capture.has_op("reconcile_folder_unreadable")) return 3;
    auto m = workspace::SpaceManifest::load(root);
    if (!m || !*m || !(*m)->files.contains("locked/a.md") || (*m)->deleted.contains("locked/a.md")) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ReconcilePass, AManifestThatCannotBeSavedStillGivesTheEvents) {
  write_file(root / "a.md", "x");
  fs::create_directories(root / ".tarv/states");
  int code = run_unprivileged(root, [&]() -> int {
    ::chmod((root / ".tarv").c_str(), 0555);
    log::Capture capture;
    auto r = reconcile_space(root, copy, &anti_loop, memory);
    ::chmod((root / ".tarv").c_str(), 0755);
    if (!r || *r != Events{WorkspaceEvent::Created{"a.md"}}) return 1;
    if (!capture.has_op("manifest_save_failed")) return 2;
    if (!copy.files.contains("a.md")) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A new file too large for one message is kept whole: the pass records its hashes, read
// block by block, and seeds no document for it, even when its bytes are valid text.
TEST_F(ReconcilePass, ANewFileTooLargeForOneMessageIsHashedButSeedsNoDocument) {
  const std::string rel = "big.md";
  const std::size_t big = tarv::protocol::MAX_MESSAGE_BYTES - 1024 - rel.size() + 1;
  ASSERT_TRUE(tarv::protocol::kept_whole_by_size(big, rel.size()));
  std::string text(big, 'a');
  text[big / 2] = '\r';
  text[big / 2 + 1] = '\n';
  write_file(root / rel, text);
  write_file(root / "small.md", "small\n");
  EXPECT_EQ(pass(), (Events{WorkspaceEvent::Created{"big.md"}, WorkspaceEvent::Created{"small.md"}}));
  auto m = stored();
  const workspace::FileMeta& e = m.files.at(rel);
  EXPECT_FALSE(e.crdt_id.empty());
  EXPECT_EQ(e.size, big);
  EXPECT_EQ(e.fast_hash, *hash::fast_hash(root / rel, big));
  EXPECT_EQ(e.last_known_hash, e.fast_hash);
  EXPECT_EQ(e.content_hash, hash::hex(workspace::scan::text_content_hash(text)));
  EXPECT_FALSE(fs::exists(sidecar(rel)));
  EXPECT_TRUE(fs::exists(sidecar("small.md")));
}

TEST(FillContentHash, ReadsCrLfAsLfAcrossChunkEdges) {
  TempDir dir;
  std::string text(65535, 'a');
  text += "\r\nb\r\rc\r";  // CR LF split across the first chunk edge, lone CRs, CR at the end
  write_file(dir.path() / "f", text);
  workspace::FileMeta meta;
  reconciler::fill_content_hash(meta, dir.path() / "f");
  EXPECT_EQ(meta.content_hash, hash::hex(workspace::scan::text_content_hash(text)));
  reconciler::fill_content_hash(meta, dir.path() / "missing");
  EXPECT_EQ(meta.content_hash, "");
}

// A pass over files it already knows reads no manifest and writes none; a change another
// writer saved meanwhile is still seen by the next pass.
TEST_F(ReconcilePass, AnUnchangedSpaceIsNeitherParsedNorSavedAgain) {
  for (int i = 0; i < 20; ++i) {
    write_file(root / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".md"), "text " + std::to_string(i));
    set_mtime(root / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".md"), 1'600'000'000);
  }
  ASSERT_EQ(pass().size(), 20u);
  (void)pass();  // settles what the first pass recorded (the fast hashes of new files)
  const auto before = workspace::manifest_identity(root);
  ASSERT_TRUE(before);
  {
    log::Capture capture;
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(capture.has_op("manifest_parsed"));
    EXPECT_FALSE(capture.has_op("manifest_serialised"));
  }
  EXPECT_EQ(workspace::manifest_identity(root), before);
  EXPECT_EQ(copy.files.size(), 20u);

  ASSERT_TRUE(workspace::modify_manifest(root, "space-1", [](workspace::SpaceManifest& m) -> Status {
    m.files.erase("d1/f1.md");
    return {};
  }));
  EXPECT_EQ(pass(), (Events{WorkspaceEvent::Created{"d1/f1.md"}}));
  EXPECT_EQ(stored(), copy);
  EXPECT_EQ(stored().files.size(), 20u);
}

// Many new files at once are read and seeded side by side: each gets its own id, in the
// order the walk found them (as one file after the other would), a sidecar holding its
// text authored by the pass's client id, and a file that is no text gets no sidecar.
TEST_F(ReconcilePass, ManyNewFilesGetIdsInWalkOrderAndTheirOwnSeededSidecars) {
  constexpr int kFiles = 300;
  std::map<std::string, std::string> texts;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md";
    const std::string text = i % 50 == 0 ? std::string("\xff\xfe not text") : "note " + std::to_string(i) + "\r\n";
    write_file(root / rel, text);
    texts[rel] = text;
  }
  crdt::client_id::ThreadOverride author(4242);
  const Events events = pass();
  ASSERT_EQ(events.size(), texts.size());
  const workspace::SpaceManifest m = stored();
  std::set<std::string> ids;
  std::string previous_id;
  auto expected = texts.begin();
  for (const WorkspaceEvent& event : events) {
    const auto* created = event.get_if<WorkspaceEvent::Created>();
    ASSERT_TRUE(created);
    const std::string rel = created->path.generic_string();
    SCOPED_TRACE(rel);
    EXPECT_EQ(rel, expected->first);  // the walk's order
    const std::string& id = m.files.at(rel).crdt_id;
    EXPECT_GT(id, previous_id);
    previous_id = id;
    EXPECT_TRUE(ids.insert(id).second);
    auto doc = crdt::bridge::read_sidecar(root, id);
    ASSERT_TRUE(doc);
    if (expected->second.starts_with("\xff")) {
      EXPECT_FALSE(*doc);
    } else {
      ASSERT_TRUE(*doc);
      EXPECT_EQ(crdt::board::render_document_text(**doc), crlf_to_lf(expected->second));
      for (const auto& [client, clock] : (*doc)->state_vector()) EXPECT_EQ(client, 4242u);
    }
    ++expected;
  }
  EXPECT_EQ(ids.size(), texts.size());
}

}  // namespace
}  // namespace tarv::watcher::reconciler
