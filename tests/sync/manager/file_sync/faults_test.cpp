// The faults file synchronisation must not have: a writer that falls behind repairs what
// it lost or ends the session so the next handshake does; edits of files whose actor is
// not loaded are applied, not lost; a deletion is decided and carried out on one record;
// the actor's latest text is what lands on disk, and never over a save made here while it
// was being written; an agreed id is recorded only with its CRDT state in place, and
// loaded actors take it on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crdt/actor.h"
#include "crdt/bridge.h"
#include "crdt/document.h"
#include "platform/hash/hash.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/manifest_walk.h"
#include "sync/manager/file_sync/stream.h"
#include "sync/manager/file_sync/sync_pair.h"
#include "workspace/scan.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

struct Faults : RawPeerGuest {
  // A session the raw peer hosts, through the handshake (the raw peer sends no files).
  void live_session(std::vector<protocol::FileManifestEntry> entries = {},
                    std::vector<protocol::DeletionEntry> deletions = {}) {
    guest_done = peer.host_session_with(b, SyncMessage::SpaceManifest{std::move(entries), std::move(deletions), {}});
    peer.send(SyncMessage::FileDeleted{"", {}});
    ASSERT_TRUE(peer.read_turn());
    ASSERT_TRUE(eventually([&] { return logs.has_op("stream_deltas_started"); }));
  }
  std::string actor_text(const std::string& rel) {
    auto ctx = b.context("");
    return rt.block_on([](FileSyncContext c, std::string r) -> asio::awaitable<std::string> {
      auto found = actors::lookup(c, r);
      auto sender = co_await std::move(found);
      if (!sender) co_return "<no actor>";
      auto op = actors::document_text(*sender);
      co_return (co_await std::move(op)).value_or("<no answer>");
    }(ctx, rel));
  }
  std::optional<std::string> actor_file_id(const std::string& rel) {
    auto ctx = b.context("");
    return rt.block_on([](FileSyncContext c, std::string r) -> asio::awaitable<std::optional<std::string>> {
      auto found = actors::lookup(c, r);
      auto sender = co_await std::move(found);
      if (!sender) co_return std::nullopt;
      auto op = actors::request_file_id(*sender);
      co_return co_await std::move(op);
    }(ctx, rel));
  }
};

// A burst far beyond the broadcast's 256 slots while the peer reads nothing: the writer
// re-sends the file whole when it can name what it lost, and otherwise closes the
// connection so that the next handshake repairs it.
TEST_F(Faults, AWriterThatFellBehindRepairsOrEndsTheSession) {
  struct Case {
    const char* name;
    std::uint64_t ring_capacity;
    bool structural_in_burst;
    bool repaired;  // else the connection is closed
    const char* op;
  };
  for (const Case c : {Case{"lost edits still in the ring", watcher::kReplayRingCapacity, false, true, "delta_lagged_recoverable"},
                       Case{"lost further back than the ring", 16, false, false, "delta_lagged_unnameable"},
                       Case{"a lost creation", watcher::kReplayRingCapacity, true, false, "structural_delta_lost"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir round;
    Side device{rt, round.path() / "space", 7007};
    RawPeer raw{rt};
    device.write("burst.md", "start\n");
    device.load_all();
    {
      std::lock_guard lock(device.ring->mu);
      device.ring->capacity = c.ring_capacity;
    }
    auto done = raw.host_session_with(device, SyncMessage::SpaceManifest{});
    raw.send(SyncMessage::FileDeleted{"", {}});
    ASSERT_TRUE(raw.read_turn());
    // The peer reads nothing while a real edit and 600 updates of 64 KiB (more than the
    // stream's window and the broadcast together) go out. The writer is held at its next
    // actor lookup for the whole burst, so it falls behind by the same messages however
    // fast or slow this machine is; a writer that kept pace would send the creation.
    const std::string junk(64 * 1024, 'j');
    device.edit("burst.md", "start\nfirst real edit\n");
    {
      auto held = rt.block_on([](watcher::SharedActorRegistry r) -> asio::awaitable<std::optional<watcher::ActorRegistry::Locked>> {
        auto op = r->lock();
        co_return co_await std::move(op);
      }(device.registry));
      ASSERT_TRUE(held);
      for (int i = 0; i < 600; ++i) {
        if (c.structural_in_burst && i == 300)
          watcher::local_changes::broadcast_delta(device.broadcast, *device.ring, "__file_created__other.md",
                                         SyncMessage(SyncMessage::FileCreated{"other.md", bytes("o\n"), {}, {}}).encode(), {});
        watcher::local_changes::broadcast_delta(device.broadcast, *device.ring, "burst.md", bytes(junk), std::nullopt);
      }
    }
    device.edit("burst.md", "start\nfirst real edit\nlast real edit\n");
    std::optional<crdt::CrdtDocument> doc;
    bool ended = false;
    for (int i = 0; i < 2000 && !(doc && doc->text() == "start\nfirst real edit\nlast real edit\n"); ++i) {
      auto m = raw.receive();
      if (!m) {
        ended = true;
        break;
      }
      if (auto* u = m->get_if<SyncMessage::FileUpdate>()) {
        auto state = crdt::CrdtDocument::from_state(u->update);
        ASSERT_TRUE(state) << state.error();
        doc.emplace(std::move(*state));
      } else if (auto* d = m->get_if<SyncMessage::Delta>(); d && doc) {
        (void)doc->apply_remote_update(d->update);  // the junk does not apply
      }
    }
    EXPECT_TRUE(logs.has_op(c.op));
    if (c.repaired) {
      EXPECT_FALSE(ended);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->text(), "start\nfirst real edit\nlast real edit\n");
    } else {
      EXPECT_TRUE(ended);
      EXPECT_FALSE(raw.timed_out) << "the writer stopped but the session went on";
      // Only a session that ended by itself has its result now; else it is closed below.
      if (ended && !raw.timed_out) {
        EXPECT_EQ(done.recv_blocking().value_or("<none>"), "");
      }
    }
    if (raw.conn) raw.conn->close(0, "round over");
    done.recv_blocking();
  }
}

// A session task cancelled while it streams, as a newer connection to the same peer
// replaces it, stops its writer as it unwinds. The writer waits for the next local change;
// left running, it would send that change on the cancelled session, and wake into a
// cancellation state that went with the session's frame.
TEST_F(Faults, ASessionCancelledWhileStreamingStopsItsWriter) {
  b.write("a.md", "one\n");
  b.load_all();
  auto task = std::make_shared<SessionTaskHandle>(rt.executor());
  guest_done = peer.host_session_with(b, SyncMessage::SpaceManifest{{}, {}, {}}, task);
  peer.send(SyncMessage::FileDeleted{"", {}});
  ASSERT_TRUE(peer.read_turn());
  ASSERT_TRUE(eventually([&] { return logs.has_op("stream_deltas_started"); }));
  task->abort();
  EXPECT_EQ(guest_done->recv_blocking(), "cancelled");
  guest_done.reset();
  b.edit("a.md", "two\n");
  auto after = peer.receive();
  EXPECT_FALSE(after && after->is<SyncMessage::FileUpdate>()) << "the cancelled session's writer sent the edit";
}

TEST_F(Faults, LiveUpdatesForAFileWithNoLoadedActorLoadOne) {
  b.write("unloaded.md", "hello\n");
  b.write("history.md", "old\n");
  live_session();
  // The peer's own document of the file.
  auto peer_doc = crdt::bridge::seed_from_text("hello\n");
  peer.send(SyncMessage::Delta{"unloaded.md", peer_doc.encode_full_state(), std::nullopt});
  peer.send(SyncMessage::FileUpdate{"history.md", crdt::bridge::seed_from_text("new history\n").encode_full_state()});
  EXPECT_TRUE(eventually([&] { return actor_text("unloaded.md") != "<no actor>" && actor_text("history.md") != "<no actor>"; }));
  EXPECT_FALSE(logs.has_op("peer_edit_discarded"));
  EXPECT_FALSE(logs.has_op("file_update_no_actor"));
  EXPECT_TRUE(eventually([&] { return b.read("unloaded.md").find("hello") != std::string::npos; }));
  // Nothing of ours was lost to the peer's history: it was merged, adopted or kept aside.
  std::string everything;
  for (const auto& e : stdfs::directory_iterator(b.root))
    if (e.is_regular_file()) everything += test::read_file(e.path());
  EXPECT_NE(everything.find("old"), std::string::npos);
}

TEST_F(Faults, ADeletionIsPlannedAndCarriedOutOnTheSameRecord) {
  b.write("x.md", "our text\n");
  b.load_all();
  const auto ours = tarv::workspace::scan::text_content_hash("our text\n");
  const auto other = tarv::workspace::scan::text_content_hash("something else\n");
  // Two records for one path: the later one, which matches our copy, decides.
  live_session({}, {{"x.md", other, 10}, {"x.md", ours, 20}});
  EXPECT_FALSE(b.has("x.md"));
  EXPECT_TRUE(logs.has_op("adopted_peer_deletion"));
  EXPECT_FALSE(logs.has_op("adopt_deletion_refused"));
}

TEST_F(Faults, TheActorsLatestTextIsWhatLandsOnDisk) {
  b.write("doc.md", "latest\n");
  b.load_all();
  auto ctx = b.context("peer");
  // A session that finished its merge earlier writes an older text after the newer one.
  Status written = rt.block_on([](FileSyncContext c) -> asio::awaitable<Status> {
    auto found = actors::lookup(c, "doc.md");
    auto sender = co_await std::move(found);
    auto op = io::write_peer_file(c, "doc.md", "stale text from a slower session\n", *sender);
    co_return co_await std::move(op);
  }(ctx));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(b.read("doc.md"), "latest\n");
  // Without an actor the given text is written, and the credit of an unchanged write is
  // taken back.
  const std::string key = (b.root / "doc.md").string();
  Status plain = rt.block_on([](FileSyncContext c) -> asio::awaitable<Status> {
    auto op = io::write_peer_file(c, "doc.md", "latest\n", std::nullopt);
    co_return co_await std::move(op);
  }(ctx));
  ASSERT_TRUE(plain);
  EXPECT_EQ(b.anti_loop->outstanding(key), 0u);
}

// The live session's write of the peer's merge "one\n" into doc.md, through the file's
// actor, which had itself put `actor_wrote` on disk.
asio::awaitable<Status> write_doc_as_peer(FileSyncContext fc, std::string actor_wrote) {
  auto found = actors::lookup(fc, "doc.md");
  auto sender = co_await std::move(found);
  auto op = io::write_peer_file(fc, "doc.md", "one\n", *sender, std::move(actor_wrote));
  co_return co_await std::move(op);
}

// The actor writes a peer's change itself; an edit made here right after must survive the
// session's own write that follows, and stay for the watcher to take in.
TEST_F(Faults, AnEditMadeAfterThePeersChangeLandedIsNotWrittenOver) {
  b.write("doc.md", "one\n");
  b.load_all();
  auto ctx = b.context("peer");
  struct Case {
    std::string on_disk;
    std::string expected;
  };
  for (const Case& c : {Case{"one\nmine\n", "one\nmine\n"}, Case{"one\n", "one\n"}}) {
    b.write("doc.md", c.on_disk);
    Status written = rt.block_on(write_doc_as_peer(ctx, "one\n"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(b.read("doc.md"), c.expected);
    EXPECT_EQ(b.anti_loop->outstanding((b.root / "doc.md").string()), 0u);
  }
}

// A save made here before or while the peer writer reads the file, or after it read it and
// before it replaced it: the writer decided on the text it read, so the save must stay on
// disk, with nothing left that would make the watcher or the reconcile pass take it for a
// write of ours, not even a credit of an earlier write whose event is still on its way.
TEST_F(Faults, ASaveMadeWhileAPeerWriteRunsIsKept) {
  b.write("doc.md", "one\n");
  b.load_all();
  auto ctx = b.context("peer");
  const stdfs::path full = b.root / "doc.md";
  const std::string key = full.string();
  struct Case {
    const char* name;
    std::string on_disk;                           // as the writer starts
    std::function<void(const stdfs::path&)> save;  // after its read; none: nothing happens then
    std::string expected;
    bool after_last_look = false;  // the save lands after the write's last look, before its rename
  };
  const auto in_place = [](const stdfs::path& p) { test::write_file(p, "ZERO\n"); };  // the same size
  const auto by_rename = [](const stdfs::path& p) {
    test::write_file(p.parent_path() / "doc.md.swp", "zero\nmine\n");
    stdfs::rename(p.parent_path() / "doc.md.swp", p);
  };
  // The actor put "zero\n" on disk and has merged "one\n" since: a write is due.
  for (const Case& c : {Case{"nothing in between", "zero\n", nullptr, "one\n"},
                        Case{"saved before the read", "zero\nmine\n", nullptr, "zero\nmine\n"},
                        Case{"saved in place after the read", "zero\n", in_place, "ZERO\n"},
                        Case{"saved by an editor's rename after the read", "zero\n", by_rename, "zero\nmine\n"},
                        Case{"saved in place after the last look", "zero\n", in_place, "ZERO\n", true}}) {
    SCOPED_TRACE(c.name);
    b.write("doc.md", c.on_disk);
    // A write of ours whose event the watcher has not handled yet (the handshake's
    // creation of the file, say): its credit is still outstanding.
    b.anti_loop->issue_credit(key);
    const std::size_t kept_before = logs.with_op("local_edit_kept_over_peer_write").size();
    const std::size_t updated_before = b.sink->payloads_of("sync-file-updated").size();
    bool saved = false;
    const auto save = [&](const stdfs::path& p) {
      if (p != full || !c.save || saved) return;
      saved = true;
      c.save(p);
    };
    if (c.after_last_look)
      io::testing::set_before_replace(save);
    else
      io::testing::set_between_read_and_write(save);
    Status written = rt.block_on(write_doc_as_peer(ctx, "zero\n"));
    io::testing::set_between_read_and_write(nullptr);
    io::testing::set_before_replace(nullptr);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(b.read("doc.md"), c.expected);
    const bool kept = c.expected != "one\n";
    EXPECT_EQ(logs.with_op("local_edit_kept_over_peer_write").size(), kept_before + (kept ? 1 : 0));
    EXPECT_EQ(b.sink->payloads_of("sync-file-updated").size(), updated_before + (kept ? 0 : 1));
    // A credit or a recorded hash would let the watcher or the reconcile pass drop the save.
    EXPECT_EQ(b.anti_loop->outstanding(key), kept ? 0u : 2u);
    EXPECT_EQ(b.anti_loop->take_written_hash(key).has_value(), !kept);
    b.anti_loop->forget_path(key);
  }
}

// The watcher's report of doc.md: the actor takes in the file as it is now.
Result<crdt::actor::Bytes> report_save(Side& side) {
  auto ctx = side.context("");
  return side.rt->block_on([](FileSyncContext c, std::string text) -> asio::awaitable<Result<crdt::actor::Bytes>> {
    auto found = actors::lookup(c, "doc.md");
    auto sender = co_await std::move(found);
    if (!sender) co_return fail("no actor");
    auto [reply, replied] = async::oneshot<Result<crdt::actor::Bytes>>();
    (void)crdt::actor::CrdtActorHandle::send_request(
        *sender, crdt::actor::CrdtRequest{crdt::actor::CrdtRequest::LocalChange{std::move(text), std::move(reply)}});
    auto wait = replied.recv();
    auto update = co_await std::move(wait);
    co_return update ? std::move(*update) : fail("no answer");
  }(ctx, side.read("doc.md")));
}

// The text of doc.md's actor.
std::string document_text_of(Side& side) {
  return side.rt->block_on([](FileSyncContext c) -> asio::awaitable<std::string> {
    auto found = actors::lookup(c, "doc.md");
    auto sender = co_await std::move(found);
    if (!sender) co_return "<no actor>";
    auto op = actors::document_text(*sender);
    co_return (co_await std::move(op)).value_or("<no answer>");
  }(side.context("")));
}

// The inode at the path, or 0 when nothing stands there.
ino_t inode_at(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An editor's save made from the file as it stood before the peer writer replaced it: the
// person's edit of the text they had, not a deletion of the peer's line the writer put in.
// Renamed over the written file just after the replace, or written into the replaced file
// after the writer's last look (and put back), it keeps the peer's line in the document
// and, once the watcher reports it, in the file. A save made well after the write, from
// what the writer put there, still deletes what it leaves out.
TEST_F(Faults, AnEditorsSaveMadeBeforeAPeerWriteKeepsThePeersLine) {
  enum class Save {
    RenamedOverAfterTheReplace,  // read just before the replace, renamed over the file right after
    InPlaceAfterTheLastLook,     // written into the file between the last look and the replace
    MadeAfterTheWrite,           // the person saw the peer's line and removed it
  };
  struct Case {
    const char* name;
    Save save;
    std::string expected;
  };
  const Case cases[] = {
      {"read before the replace, renamed over it", Save::RenamedOverAfterTheReplace, "apple\npear\nsaved\n"},
      {"saved in place after the last look", Save::InPlaceAfterTheLastLook, "apple\npear\nsaved\n"},
      {"made after the write", Save::MadeAfterTheWrite, "apple\nsaved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir round;
    Side side{rt, round.path() / "space", 5006};
    const stdfs::path full = side.root / "doc.md";
    const stdfs::path swap = side.root / ".doc.md.swp";
    // The actor holds the peer's line; the file still shows the text it put there before.
    side.write("doc.md", "apple\npear\n");
    side.load_all();
    side.write("doc.md", "apple\n");
    std::thread rename_save;
    io::testing::set_before_replace([&](const stdfs::path& p) {
      if (p != full) return;
      if (c.save == Save::InPlaceAfterTheLastLook) {
        std::ofstream(p, std::ios::app) << "saved\n";
      } else if (c.save == Save::RenamedOverAfterTheReplace) {
        test::write_file(swap, test::read_file(p) + "saved\n");
        rename_save = std::thread([&, before = inode_at(p)] {
          for (int i = 0; i < 10000 && inode_at(full) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stdfs::rename(swap, full);
        });
      }
    });
    Status written = rt.block_on(write_doc_as_peer(side.context("peer"), "apple\n"));
    io::testing::set_before_replace(nullptr);
    if (rename_save.joinable()) rename_save.join();
    ASSERT_TRUE(written) << written.error();
    if (c.save == Save::MadeAfterTheWrite) {
      // Past the time an editor that read the file before the write may still be saving.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      ASSERT_EQ(side.read("doc.md"), "apple\npear\n");
      test::write_file(swap, "apple\nsaved\n");
      stdfs::rename(swap, full);
    }
    auto reported = report_save(side);
    ASSERT_TRUE(reported) << reported.error();
    EXPECT_EQ(document_text_of(side), c.expected);
    EXPECT_EQ(side.read("doc.md"), c.expected);
  }
}

// A peer's history adopted while the file keeps being saved here: the actor leaves the file
// as it is after its last attempt, and the session's write that follows must not write the
// adopted text over the saves the actor could not take in.
TEST_F(Faults, SavesAHistoryAdoptCouldNotWriteAroundAreNotWrittenOver) {
  b.write("doc.md", "ours\n");
  b.load_all();
  auto ctx = b.context("peer");
  const stdfs::path full = b.root / "doc.md";
  int saves = 0;
  crdt::actor::testing::set_between_read_and_write([&](const stdfs::path& p) {
    if (p == full) std::ofstream(p, std::ios::app) << "saved " << saves++ << "\n";
  });
  auto adopted = rt.block_on([](FileSyncContext c) -> asio::awaitable<Result<bool>> {
    auto found = actors::lookup(c, "doc.md");
    auto sender = co_await std::move(found);
    auto op = stream::write_after_history_adopt(c, *sender, crdt::bridge::seed_from_text("theirs\n").encode_full_state(), "doc.md");
    co_return co_await std::move(op);
  }(ctx));
  crdt::actor::testing::set_between_read_and_write(nullptr);
  ASSERT_TRUE(adopted) << adopted.error();
  ASSERT_GT(saves, 0);
  const std::string on_disk = b.read("doc.md");
  EXPECT_NE(on_disk.find("saved " + std::to_string(saves - 1) + "\n"), std::string::npos) << on_disk;
}

TEST_F(Faults, AnAgreedIdIsRecordedOnlyWithItsStateInPlaceAndLoadedActorsTakeItOn) {
  b.write("moved.md", "m\n");
  b.write("stuck.md", "s\n");
  b.load_all();
  const auto moved_id = b.file_id("moved.md"), stuck_id = b.file_id("stuck.md");
  ASSERT_TRUE(moved_id && stuck_id);
  // The peer's ids sort first. The sidecar of stuck.md cannot be copied (a folder stands
  // where a file is expected), so its id must stay.
  const std::string peer_moved = "00000000-0000000001", peer_stuck = "00000000-0000000002";
  const stdfs::path states = b.root / ".tarv/states";
  stdfs::remove(states / (*stuck_id + ".crdt"));
  stdfs::create_directories(states / (*stuck_id + ".crdt") / "x");
  auto agreed = manifest_walk::agree_file_identities(
      b.root, {{"moved.md", {}, 2, {}, peer_moved}, {"stuck.md", {}, 2, {}, peer_stuck}}, false);
  ASSERT_TRUE(agreed) << agreed.error();
  EXPECT_EQ(agreed->count, 1u);
  EXPECT_EQ(b.file_id("moved.md"), peer_moved);
  EXPECT_EQ(b.file_id("stuck.md"), stuck_id);
  EXPECT_TRUE(stdfs::exists(states / (peer_moved + ".crdt")));
  EXPECT_FALSE(stdfs::exists(states / (*moved_id + ".crdt")));
  // Through the exchange, the loaded actor announces the agreed id.
  b.write("late.md", "l\n");
  b.load("late.md");
  const std::string peer_late = "00000000-0000000003";
  live_session({{"late.md", {}, 2, {}, peer_late}});
  EXPECT_EQ(b.file_id("late.md"), peer_late);
  EXPECT_EQ(actor_file_id("late.md"), peer_late);
}

TEST_F(Faults, AnIdThatNamesAnotherFileHereIsRefused) {
  b.write("one.md", "1\n");
  b.write("two.md", "2\n");
  b.load_all();
  const auto one = b.file_id("one.md"), two = b.file_id("two.md");
  for (bool peer_wins : {false, true}) {
    auto agreed = manifest_walk::agree_file_identities(b.root, {{"two.md", {}, 2, {}, *one}}, peer_wins);
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed->count, 0u);
    EXPECT_EQ(b.file_id("two.md"), two);
  }
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
