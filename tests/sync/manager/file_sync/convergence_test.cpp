// Two copies of a space over loopback QUIC converge through the manifest exchange, the
// file handshake and the live session.
#include <gtest/gtest.h>

#include "sync/manager/file_sync/sync_pair.h"
#include "trash/trash.h"
#include "watcher/local_changes.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

struct Convergence : ::testing::Test {
  log::Capture logs;
  test::TempDir dir;
  async::Runtime rt{2, 4};
  Side a{rt, dir.path() / "a", 1001};
  Side b{rt, dir.path() / "b", 2002};

  LocalWatcherContext watcher_context(Side& s) {
    return LocalWatcherContext{kSpaceId, s.root.string(), s.registry, s.anti_loop, s.sink, s.broadcast, s.ring};
  }
  // The local watcher's handling of a deletion and a rename made on disk.
  void delete_locally(Side& s, const std::string& rel) {
    stdfs::remove(s.root / rel);
    rt.block_on(local_changes::handle_file_deleted(watcher_context(s), rel, std::nullopt));
  }
  void rename_locally(Side& s, const std::string& from, const std::string& to) {
    stdfs::rename(s.root / from, s.root / to);
    rt.block_on(local_changes::handle_file_renamed(watcher_context(s), from, to, std::nullopt));
  }
  void TearDown() override {
    if (HasFailure()) dump_logs(logs);
  }
  // One session from start to end: the handshake, then `live` while it runs.
  void sync_once(const std::function<bool()>& converged, const std::function<void()>& live = {}) {
    const std::size_t done_before = logs.with_op("file_handshake_done").size();
    auto session = connect(rt, a, b);
    EXPECT_TRUE(eventually([&] { return logs.with_op("file_handshake_done").size() >= done_before + 2; }));
    EXPECT_TRUE(eventually(converged)) << "did not converge";
    if (live) live();
    session->close();
    auto [host, guest] = session->wait();
    EXPECT_EQ(host, "");
    EXPECT_EQ(guest, "");
  }
  static bool sidecar_of(const Side& s, const std::string& rel) {
    auto id = s.file_id(rel);
    return id && stdfs::exists(s.root / ".tarv/states" / (*id + ".crdt"));
  }
};

TEST_F(Convergence, FilesOnlyOneSideHasReachTheOtherWithOneIdAndItsSidecar) {
  a.write("a.md", "from a\n");
  a.write("docs/deep/b.md", "deep b\n");
  stdfs::create_directories(a.root / "empty");
  b.write("c.md", "from c\n");
  b.write("same.md", "both\n");
  a.write("same.md", "both\n");
  a.load_all();
  b.load_all();
  const auto a_same = a.file_id("same.md"), b_same = b.file_id("same.md");
  ASSERT_TRUE(a_same && b_same);
  ASSERT_NE(*a_same, *b_same);
  sync_once([&] { return b.has("a.md") && b.has("docs/deep/b.md") && a.has("c.md") && b.has("empty"); });
  EXPECT_EQ(b.read("a.md"), "from a\n");
  EXPECT_EQ(b.read("docs/deep/b.md"), "deep b\n");
  EXPECT_EQ(a.read("c.md"), "from c\n");
  for (const std::string rel : {"a.md", "docs/deep/b.md", "c.md", "same.md"}) {
    EXPECT_TRUE(a.file_id(rel)) << rel;
    EXPECT_EQ(a.file_id(rel), b.file_id(rel)) << rel;
    EXPECT_TRUE(sidecar_of(a, rel)) << rel;
    EXPECT_TRUE(sidecar_of(b, rel)) << rel;
  }
  // The smaller id won on both sides, and the loser's sidecar went.
  const std::string winner = std::min(*a_same, *b_same), loser = std::max(*a_same, *b_same);
  EXPECT_EQ(a.file_id("same.md"), winner);
  EXPECT_FALSE(stdfs::exists(a.root / ".tarv/states" / (loser + ".crdt")));
  EXPECT_FALSE(stdfs::exists(b.root / ".tarv/states" / (loser + ".crdt")));
}

TEST_F(Convergence, EditsMadeApartAreMergedAndLiveEditsArrive) {
  a.write("notes.md", "one\ntwo\nthree\n");
  a.load_all();
  b.load_all();
  sync_once([&] { return b.has("notes.md"); });
  a.edit("notes.md", "ONE\ntwo\nthree\n");
  b.edit("notes.md", "one\ntwo\nTHREE\n");
  sync_once([&] { return a.read("notes.md") == "ONE\ntwo\nTHREE\n" && b.read("notes.md") == "ONE\ntwo\nTHREE\n"; },
            [&] {
              a.edit("notes.md", "ONE\ntwo\nTHREE\nfour\n");
              EXPECT_TRUE(eventually([&] { return b.read("notes.md") == "ONE\ntwo\nTHREE\nfour\n"; }));
              b.edit("notes.md", "zero\nONE\ntwo\nTHREE\nfour\n");
              EXPECT_TRUE(eventually([&] { return a.read("notes.md") == "zero\nONE\ntwo\nTHREE\nfour\n"; }));
            });
  // No write of the peer's text came back as a change of its own.
  EXPECT_TRUE(a.sink->payloads_of("sync-file-error").empty());
  EXPECT_TRUE(b.sink->payloads_of("sync-file-error").empty());
}

TEST_F(Convergence, DeletionsAreAdoptedOnlyWhenOurCopyIsTheOneDeleted) {
  a.write("gone.md", "old\n");
  a.write("edited.md", "old\n");
  a.load_all();
  b.load_all();
  sync_once([&] { return b.has("gone.md") && b.has("edited.md"); });
  delete_locally(a, "gone.md");
  delete_locally(a, "edited.md");
  b.edit("edited.md", "changed on b\n");
  sync_once([&] { return !b.has("gone.md") && a.has("edited.md"); });
  EXPECT_FALSE(a.has("gone.md"));
  EXPECT_EQ(a.read("edited.md"), "changed on b\n");
  EXPECT_EQ(b.read("edited.md"), "changed on b\n");
  // Ours went to the trash, not away.
  EXPECT_FALSE(stdfs::is_empty(b.root / ".tarv/trash"));
  auto manifest = SpaceManifest::load(b.root);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_TRUE((**manifest).deleted.contains("gone.md"));
}

TEST_F(Convergence, ARenameIsAdoptedOnceWhicheverSideHosts) {
  for (bool renamer_hosts : {true, false}) {
    SCOPED_TRACE(renamer_hosts ? "renamer hosts" : "renamer is the guest");
    test::TempDir round;
    Side x{rt, round.path() / "x", 3003}, y{rt, round.path() / "y", 4004};
    Side& renamer = x;
    x.write("old.md", "renamed text\n");
    x.load_all();
    y.load_all();
    Side& host = renamer_hosts ? x : y;
    Side& guest = renamer_hosts ? y : x;
    {
      auto s = connect(rt, host, guest);
      EXPECT_TRUE(eventually([&] { return y.has("old.md"); }));
      s->close();
      s->wait();
    }
    stdfs::rename(renamer.root / "old.md", renamer.root / "new.md");
    rt.block_on(local_changes::handle_file_renamed(
        LocalWatcherContext{kSpaceId, renamer.root.string(), renamer.registry, renamer.anti_loop, renamer.sink,
                            renamer.broadcast, renamer.ring},
        "old.md", "new.md", std::nullopt));
    const std::size_t streaming_before = logs.with_op("stream_deltas_started").size();
    auto s = connect(rt, host, guest);
    EXPECT_TRUE(eventually([&] { return y.has("new.md") && !y.has("old.md"); }));
    // The file can be in place while the handshake is still finishing; closing then ends
    // the session with an error, so both sides must be past it first.
    EXPECT_TRUE(eventually([&] { return logs.with_op("stream_deltas_started").size() >= streaming_before + 2; }));
    std::this_thread::sleep_for(300ms);
    s->close();
    auto [h, g] = s->wait();
    EXPECT_EQ(h, "");
    EXPECT_EQ(g, "");
    for (Side* side : {&x, &y}) {
      EXPECT_FALSE(side->has("old.md"));
      EXPECT_EQ(side->read("new.md"), "renamed text\n");
      std::size_t files = 0;
      for (const auto& e : stdfs::directory_iterator(side->root))
        if (e.is_regular_file()) ++files;
      EXPECT_EQ(files, 1u);
    }
    EXPECT_EQ(x.file_id("new.md"), y.file_id("new.md"));
    EXPECT_EQ(y.sink->payloads_of("sync-file-renamed").size(), 1u);
  }
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
