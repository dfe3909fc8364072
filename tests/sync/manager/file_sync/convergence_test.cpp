// Two copies of a space over loopback QUIC converge through the manifest exchange, the
// file handshake and the live session.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sync/manager/file_sync/manifest_walk.h"
#include "sync/manager/file_sync/sync_pair.h"
#include "test_support/bytes.h"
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

  watcher::LocalWatcherContext watcher_context(Side& s) {
    return watcher::LocalWatcherContext{kSpaceId, s.root.string(), s.registry, s.anti_loop, s.sink, s.broadcast, s.ring};
  }
  // The local watcher's handling of a deletion and a rename made on disk.
  void delete_locally(Side& s, const std::string& rel) {
    stdfs::remove(s.root / rel);
    rt.block_on(watcher::local_changes::handle_file_deleted(watcher_context(s), rel, std::nullopt));
  }
  void rename_locally(Side& s, const std::string& from, const std::string& to) {
    stdfs::rename(s.root / from, s.root / to);
    rt.block_on(watcher::local_changes::handle_file_renamed(watcher_context(s), from, to, std::nullopt));
  }
  void TearDown() override {
    if (HasFailure()) dump_logs(logs);
  }
  // One session from start to end: the handshake, then `live` while it runs.
  void sync_once(const std::function<bool()>& converged, const std::function<void()>& live = {},
                 std::chrono::milliseconds limit = 8000ms) {
    const std::size_t done_before = logs.with_op("file_handshake_done").size();
    auto session = connect(rt, a, b);
    EXPECT_TRUE(eventually([&] { return logs.with_op("file_handshake_done").size() >= done_before + 2; }, limit));
    EXPECT_TRUE(eventually(converged, limit)) << "did not converge";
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

// Many files received in one handshake:
// each keeps its bytes, the sender's id, a sidecar with the sender's history, and an actor;
// content that is not text has no actor.
TEST_F(Convergence, ManyFilesReceivedInOneHandshakeKeepEveryIdSidecarAndHistory) {
  constexpr int kFiles = 60;
  auto rel_of = [](int i) { return "d" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md"; };
  auto text_of = [](int i) { return "note " + std::to_string(i) + "\nline two\n"; };
  std::vector<std::string> rels;
  for (int i = 0; i < kFiles; ++i) {
    rels.push_back(rel_of(i));
    a.write(rels.back(), text_of(i));
  }
  // A's actors load side by side, as a start of sync does.
  const std::size_t loaded = rt.block_on([](FileSyncContext c, std::vector<std::string> all) -> asio::awaitable<std::size_t> {
    std::vector<actors::CrdtActorHandle> handles;
    std::vector<actors::PendingLoad> loads;
    for (const auto& r : all) {
      handles.push_back(actors::start(c));
      loads.push_back(actors::send_load_file(handles.back().sender(), c.full_path(r).string(), std::nullopt, false));
    }
    std::size_t ok = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto wait = actors::await_load(std::move(loads[i]));
      if (!co_await std::move(wait)) continue;
      auto insert = actors::insert(c, all[i], std::move(handles[i]));
      co_await std::move(insert);
      ++ok;
    }
    co_return ok;
  }(a.context(""), rels));
  ASSERT_EQ(loaded, rels.size());
  const std::string binary("\xff\xfe\x00binary", 9);
  a.write("blob.bin", binary);
  sync_once([&] {
    for (int i = 0; i < kFiles; ++i)
      if (!b.has(rel_of(i)) || b.read(rel_of(i)) != text_of(i)) return false;
    return b.has("blob.bin");
  });
  EXPECT_EQ(b.read("blob.bin"), binary);
  const auto a_entries = manifest_walk::build_file_manifest(a.root), b_entries = manifest_walk::build_file_manifest(b.root);
  ASSERT_TRUE(a_entries && b_entries);
  std::map<std::string, protocol::FileManifestEntry> on_b;
  for (const auto& e : *b_entries) on_b.emplace(e.relative_path, e);
  const auto a_manifest = workspace::SpaceManifest::load(a.root), b_manifest = workspace::SpaceManifest::load(b.root);
  ASSERT_TRUE(a_manifest && *a_manifest && b_manifest && *b_manifest);
  std::set<std::string> ids;
  for (const auto& rel : rels) {
    SCOPED_TRACE(rel);
    const auto ours = (**a_manifest).files.find(rel), theirs = (**b_manifest).files.find(rel);
    ASSERT_NE(ours, (**a_manifest).files.end());
    ASSERT_NE(theirs, (**b_manifest).files.end());
    ASSERT_FALSE(ours->second.crdt_id.empty());
    EXPECT_EQ(theirs->second.crdt_id, ours->second.crdt_id);
    EXPECT_TRUE(stdfs::exists(b.root / ".tarv/states" / (ours->second.crdt_id + ".crdt")));
    ids.insert(ours->second.crdt_id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  for (const auto& e : *a_entries) {
    if (e.relative_path.ends_with('/') || e.relative_path == "blob.bin") continue;
    auto theirs = on_b.find(e.relative_path);
    ASSERT_NE(theirs, on_b.end()) << e.relative_path;
    EXPECT_EQ(theirs->second.history_hash, e.history_hash) << e.relative_path;
  }
  // Every received text file has an actor; the binary one none.
  const auto actors_on_b = rt.block_on([](FileSyncContext c, std::vector<std::string> rels) -> asio::awaitable<std::size_t> {
    std::size_t found = 0;
    for (auto& r : rels) {
      auto op = actors::lookup(c, r);
      if (co_await std::move(op)) ++found;
    }
    co_return found;
  }(b.context(""), [&] {
    auto all = rels;
    all.push_back("blob.bin");
    return all;
  }()));
  EXPECT_EQ(actors_on_b, static_cast<std::size_t>(kFiles));
  EXPECT_GE(b.sink->payloads_of("sync-file-created").size(), static_cast<std::size_t>(kFiles + 1));
  EXPECT_TRUE(b.sink->payloads_of("sync-file-error").empty());
}

// The sending turn packs its frames into batches of about a megabyte: files and histories
// that end a batch, one frame larger than a whole batch, and small ones between them all
// arrive whole, each with the sender's history in its sidecar.
TEST_F(Convergence, FramesAcrossManyBatchesArriveWholeWithTheirHistories) {
  const std::vector<std::size_t> sizes = {300'000, 300'000, 10, 300'000, 1'500'000, 20, 700'000, 300'000, 5};
  std::vector<std::string> rels, texts;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string text;
    for (std::size_t line = 0; text.size() < sizes[i]; ++line)
      text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    rels.push_back("big/f" + std::to_string(i) + ".md");
    texts.push_back(text);
    a.write(rels.back(), texts.back());
  }
  a.load_all();
  sync_once([&] {
    for (std::size_t i = 0; i < rels.size(); ++i)
      if (!b.has(rels[i]) || b.read(rels[i]) != texts[i]) return false;
    return true;
  });
  const auto a_entries = manifest_walk::build_file_manifest(a.root), b_entries = manifest_walk::build_file_manifest(b.root);
  ASSERT_TRUE(a_entries && b_entries);
  std::map<std::string, protocol::Hash> history_on_b;
  for (const auto& e : *b_entries) history_on_b.emplace(e.relative_path, e.history_hash);
  for (const auto& e : *a_entries) {
    if (e.relative_path.ends_with('/')) continue;
    SCOPED_TRACE(e.relative_path);
    EXPECT_TRUE(sidecar_of(b, e.relative_path));
    ASSERT_TRUE(history_on_b.contains(e.relative_path));
    EXPECT_EQ(history_on_b[e.relative_path], e.history_hash);
    EXPECT_NE(e.history_hash, protocol::Hash{});
  }
  EXPECT_TRUE(b.sink->payloads_of("sync-file-error").empty());
}

// Files that together hold more than the sending turn reads ahead (1.5 MiB each, 18 MiB in all,
// between small ones) are read at their turn instead, and all arrive whole and in place.
TEST_F(Convergence, FilesBeyondWhatIsReadAheadArriveWhole) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) {
    const auto bytes = test::pseudo_random(std::size_t{3} << 19, static_cast<std::uint64_t>(i + 1));
    files.emplace_back("media/clip" + std::to_string(i) + ".bin", std::string(bytes.begin(), bytes.end()));
    files.emplace_back("notes/n" + std::to_string(i) + ".md", "note " + std::to_string(i) + "\n");
  }
  for (const auto& [rel, content] : files)
    if (rel.ends_with(".md")) a.write(rel, content);
  a.load_all();  // the texts only: files that are no text have no actor
  for (const auto& [rel, content] : files)
    if (rel.ends_with(".bin")) a.write(rel, content);
  // Files land whole under their names, so their sizes tell when all are there. 18 MiB
  // through a sanitised build, beside the rest of the suite, can take a while.
  sync_once(
      [&] {
        return std::ranges::all_of(files, [&](const auto& f) {
          std::error_code ec;
          return stdfs::file_size(b.root / f.first, ec) == f.second.size() && !ec;
        });
      },
      {}, 60'000ms);
  for (const auto& [rel, content] : files) EXPECT_EQ(b.read(rel), content) << rel;
  EXPECT_TRUE(b.sink->payloads_of("sync-file-error").empty());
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
  auto manifest = workspace::SpaceManifest::load(b.root);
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
    rt.block_on(watcher::local_changes::handle_file_renamed(
        watcher::LocalWatcherContext{kSpaceId, renamer.root.string(), renamer.registry, renamer.anti_loop, renamer.sink,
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
