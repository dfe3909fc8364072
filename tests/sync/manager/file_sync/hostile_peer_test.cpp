// A peer that speaks the protocol by hand and sends what no honest peer sends: paths that
// leave the space or run through links, the space's own `.tarv` folder, ids that are no
// ids, creations aimed at files this device holds, deletions aimed at folders, renames
// onto existing files, and messages addressed to another space. Nothing outside the root
// may change, and no file of ours may be lost.
#include <gtest/gtest.h>

#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "crdt/text_diff.h"
#include "platform/fs/folder.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/sync_pair.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {


// Every file below `dir` with its content.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = test::read_file(e.path());
  return out;
}

// The device under test as the guest of a session the raw peer hosts.
struct HostilePeer : ::testing::Test {
  log::Capture logs;
  test::TempDir dir;
  async::Runtime rt{2, 4};
  stdfs::path outside = dir.path() / "outside";
  Side b{rt, dir.path() / "space", 5005};
  RawPeer peer{rt};
  std::optional<async::OneShotReceiver<std::string>> guest_done;

  void SetUp() override {
    test::write_file(outside / "secret.txt", "outside the space\n");
    b.write("keep.md", "precious\n");
    b.write("a.md", "a\n");
    b.write("docs/inner.md", "inner\n");
    stdfs::create_symlink(outside, b.root / "link");
    stdfs::create_symlink(outside / "secret.txt", b.root / "leak.md");
    b.load_all();
  }
  void TearDown() override {
    if (peer.conn) peer.conn->close(0, "test over");
    if (guest_done) guest_done->recv_blocking();
    if (HasFailure()) dump_logs(logs);
  }

  // The device accepts; the raw peer dials, exchanges manifests as the host would.
  void start(std::vector<protocol::FileManifestEntry> entries) {
    guest_done = peer.host_session_with(b, SyncMessage::SpaceManifest{std::move(entries), {}, {}});
  }
};

TEST_F(HostilePeer, ChangesNothingOutsideTheRootAndLosesNoFileOfOurs) {
  const auto outside_before = snapshot(outside);
  const auto keep_id = b.file_id("keep.md");
  ASSERT_TRUE(keep_id);
  // Ids that are no ids, or that name another of our files, for paths we hold.
  start({{"keep.md", {}, 3, {}, std::string("../../escape")},
         {"a.md", {}, 2, {}, *keep_id},
         {"docs/", {}, 0, {}, std::nullopt}});
  // The handshake turn.
  for (std::string evil : {"../escape.txt", ".tarv/space-manifest.json", "link/evil.txt", "/abs.txt", "docs/../../x.txt",
                           ".TARV./states/x.crdt"})
    peer.send(SyncMessage::FileCreated{evil, bytes("evil\n"), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FolderCreated{"link/made"});
  peer.send(SyncMessage::FolderCreated{"../made"});
  peer.send(SyncMessage::FileUpdate{"link/secret.txt", bytes("\x01")});
  peer.send(SyncMessage::FileCreated{"keep.md", bytes("overwritten\n"), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FileCreated{"new.md", bytes("new\n"), std::string("../../../etc/x"), std::nullopt});
  peer.send(SyncMessage::FileDeleted{"", {}});
  ASSERT_TRUE(peer.read_turn());
  // The live session.
  peer.send(SyncMessage::FileDeleted{"docs", {}});
  peer.send(SyncMessage::FileDeleted{"link/secret.txt", {}});
  peer.send(SyncMessage::FileRenamed{"a.md", "keep.md", std::nullopt});
  peer.send(SyncMessage::FileRenamed{"a.md", "link/a.md", std::nullopt});
  peer.send(SyncMessage::FolderRenamed{"docs", "link/docs"});
  peer.send(SyncMessage::FolderDeleted{"../outside"});
  peer.send(SyncMessage::FolderDeleted{"link"});
  peer.send(SyncMessage::FileCreated{"a.md", bytes("replaced a\n"), std::nullopt, std::nullopt});
  peer.send(SyncMessage::Delta{"keep.md", bytes("\x00\x00"), std::nullopt}, "another-space");
  // Edits aimed at a link to a file outside: no actor reads through it, nothing replaces it.
  peer.send(SyncMessage::Delta{"leak.md", crdt::bridge::seed_from_text("x\n").encode_full_state(), std::nullopt});
  peer.send(SyncMessage::FileUpdate{"leak.md", crdt::bridge::seed_from_text("x\n").encode_full_state()});
  peer.send(SyncMessage::FileCreated{"leak.md", bytes("replaced\n"), std::nullopt, crdt::bridge::seed_from_text("r\n").encode_full_state()});
  peer.send(SyncMessage::FileCreated{"done.md", bytes("done\n"), std::nullopt, std::nullopt});
  ASSERT_TRUE(eventually([&] { return b.has("done.md"); }));

  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_TRUE(stdfs::is_symlink(b.root / "link"));
  EXPECT_TRUE(stdfs::is_symlink(b.root / "leak.md"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "escape.txt"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "made"));
  EXPECT_FALSE(b.has("abs.txt"));
  EXPECT_EQ(b.read("docs/inner.md"), "inner\n");
  // Our copies were kept beside what the peer sent, never truncated.
  std::multiset<std::string> contents;
  for (const auto& [path, content] : snapshot(b.root))
    if (!path.starts_with(".tarv")) contents.insert(content);
  EXPECT_TRUE(contents.contains("precious\n"));
  EXPECT_TRUE(contents.contains("a\n"));
  EXPECT_EQ(b.read("keep.md"), "overwritten\n");
  EXPECT_EQ(b.read("new.md"), "new\n");
  // Refused ids named no file and were never recorded.
  EXPECT_EQ(b.file_id("keep.md"), keep_id);
  EXPECT_NE(b.file_id("a.md"), keep_id);
  EXPECT_TRUE(b.file_id("new.md"));
  EXPECT_NE(b.file_id("new.md"), std::optional<std::string>("../../../etc/x"));
  for (const auto& e : stdfs::directory_iterator(b.root / ".tarv/states"))
    EXPECT_EQ(e.path().filename().string().find(".."), std::string::npos);
  EXPECT_TRUE(logs.has_op("foreign_space_message_dropped"));
  EXPECT_GE(logs.with_op("peer_path_rejected").size(), 12u);
}


// A full round settles while the next one is read. What then follows for a file of the
// round still settling (a later history, a second version) must land after it, as if
// every round had settled before the next message was read.
TEST_F(HostilePeer, WhatFollowsAFileOfARoundStillSettlingLandsAfterIt) {
  start({});
  const std::string first = "file 3\n";
  const std::string big_one(5u << 20, '\xff'), big_two(4u << 20, '\xfe');  // not text: no histories
  peer.send(SyncMessage::FileCreated{"f3.md", bytes(first), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FileUpdate{"f3.md", crdt::bridge::seed_from_text(first).encode_full_state()});
  // Together more bytes than one round holds: the next file hands the round off.
  peer.send(SyncMessage::FileCreated{"big/one.bin", bytes(big_one), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FileCreated{"big/two.bin", bytes(big_two), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FileCreated{"after.md", bytes("after\n"), std::nullopt, std::nullopt});
  // The peer's later edit of f3, on top of the history it sent first.
  auto edited = crdt::CrdtDocument::from_state(crdt::bridge::seed_from_text(first).encode_full_state());
  ASSERT_TRUE(edited);
  {
    crdt::client_id::ThreadOverride author(4242);
    crdt::apply_diff_to_doc(*edited, first, first + "edited by the peer\n");
  }
  const std::string merged = crdt::board::render_document_text(*edited);
  ASSERT_EQ(merged, first + "edited by the peer\n");
  peer.send(SyncMessage::FileUpdate{"f3.md", edited->encode_full_state()});
  peer.send(SyncMessage::FileCreated{"big/one.bin", bytes("one, second version\n"), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FileDeleted{"", {}});
  ASSERT_TRUE(peer.read_turn());

  EXPECT_EQ(b.read("after.md"), "after\n");
  EXPECT_EQ(b.read("big/two.bin"), big_two);
  // The edit reached the file and the history kept under its id.
  EXPECT_EQ(b.read("f3.md"), merged);
  auto id = b.file_id("f3.md");
  ASSERT_TRUE(id);
  auto kept = crdt::bridge::read_sidecar(b.root, *id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(crdt::board::render_document_text(**kept), merged);
  // The second version took the path; the first was kept beside it, not lost.
  EXPECT_EQ(b.read("big/one.bin"), "one, second version\n");
  std::multiset<std::string> contents;
  for (const auto& [path, content] : snapshot(b.root / "big")) contents.insert(content);
  EXPECT_TRUE(contents.contains(big_one));
}

// The folders of a round are checked once each and held open for its writes: files in
// new nested folders, in folders that exist, and at the top all land, while a file whose
// way runs through a link or through a file is refused and writes nothing anywhere, even
// when honest files of the same round sit beside it.
TEST_F(HostilePeer, ARoundAcrossManyFoldersWritesEachFileBeneathTheRootOnly) {
  const auto outside_before = snapshot(outside);
  start({});
  const std::vector<std::string> honest = {"top.md", "docs/second.md", "n1/n2/n3/deep.md", "n1/side.md",
                                           "n1/n2/other.md", "docs/more/x.bin"};
  const std::vector<std::string> refused = {"link/one.md", "link/deeper/two.md", "keep.md/under.md",
                                            "docs/inner.md/under.md"};
  for (std::size_t i = 0; i < std::max(honest.size(), refused.size()); ++i) {
    if (i < honest.size()) peer.send(SyncMessage::FileCreated{honest[i], bytes(honest[i] + "\n"), std::nullopt, std::nullopt});
    if (i < refused.size()) peer.send(SyncMessage::FileCreated{refused[i], bytes("evil\n"), std::nullopt, std::nullopt});
  }
  peer.send(SyncMessage::FileDeleted{"", {}});
  ASSERT_TRUE(peer.read_turn());
  for (const auto& rel : honest) EXPECT_EQ(b.read(rel), rel + "\n") << rel;
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_TRUE(stdfs::is_symlink(b.root / "link"));
  EXPECT_EQ(b.read("keep.md"), "precious\n");
  EXPECT_EQ(b.read("docs/inner.md"), "inner\n");
  EXPECT_EQ(logs.with_op("peer_path_rejected").size(), refused.size());
  EXPECT_FALSE(logs.has_op("handshake_write_failed"));
}

// Makes openat2 answer ENOSYS while alive, as a kernel before 5.6 or a seccomp sandbox
// does: every path is then walked a component at a time.
struct Openat2AnswersEnosys {
  Openat2AnswersEnosys() { ::tarv::fs::testing::answer_openat2_with_enosys(true); }
  ~Openat2AnswersEnosys() { ::tarv::fs::testing::answer_openat2_with_enosys(false); }
};

// Paths that stop at a NUL, which every system call would read as `..` or `.tarv`: in the
// handshake's turn the first one ends the turn with the decoder's error, and nothing is
// written outside the root nor into `.tarv`.
TEST_F(HostilePeer, AHandshakePathThatStopsAtANulWritesNothingWhereOpenat2AnswersEnosys) {
  using namespace std::string_literals;
  Openat2AnswersEnosys enosys;
  const auto outside_before = snapshot(outside);
  const auto own_before = snapshot(b.root / ".tarv");
  start({});
  try {  // the device may close the stream as soon as it has read the first
    for (const std::string& evil : {"..\0/x"s, "a/..\0/../x"s, ".tarv\0/workspace.json"s})
      peer.send(SyncMessage::FileCreated{evil, bytes("evil\n"), std::nullopt, std::nullopt});
    peer.send(SyncMessage::FileDeleted{"", {}});
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(peer.read_turn()) << "the turn ends at the path it cannot read";
  ASSERT_TRUE(guest_done);
  const std::string ended = guest_done->recv_blocking().value_or("");
  guest_done.reset();
  EXPECT_NE(ended.find("Control character in path: byte 0x00 at position 2"), std::string::npos) << ended;
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_FALSE(stdfs::exists(dir.path() / "x"));
  EXPECT_EQ(snapshot(b.root / ".tarv"), own_before);
  EXPECT_EQ(b.read("keep.md"), "precious\n");
}

// The same paths in the live session, each refused and skipped: nothing outside the root
// nor in `.tarv` changes, the `.tarv` folder is not moved, and the session goes on.
TEST_F(HostilePeer, LivePathsThatStopAtANulChangeNothingWhereOpenat2AnswersEnosys) {
  using namespace std::string_literals;
  Openat2AnswersEnosys enosys;
  const auto outside_before = snapshot(outside);
  start({});
  peer.send(SyncMessage::FileDeleted{"", {}});
  ASSERT_TRUE(peer.read_turn());
  const auto own_before = snapshot(b.root / ".tarv");
  peer.send(SyncMessage::FolderRenamed{".tarv\0"s, "stolen"});
  peer.send(SyncMessage::FileRenamed{"keep.md", "..\0/x"s, std::nullopt});
  peer.send(SyncMessage::FileRenamed{".tarv\0/space-manifest.json"s, "taken.json", std::nullopt});
  peer.send(SyncMessage::FileDeleted{".tarv\0/space-manifest.json"s, {}});
  peer.send(SyncMessage::FolderCreated{"..\0/made"s});
  peer.send(SyncMessage::FileCreated{"..\0/x"s, bytes("evil\n"), std::nullopt, std::nullopt});
  peer.send(SyncMessage::FileCreated{"done.md", bytes("done\n"), std::nullopt, std::nullopt});
  ASSERT_TRUE(eventually([&] { return b.has("done.md"); }));
  EXPECT_EQ(snapshot(outside), outside_before);
  for (const char* made : {"x", "made"}) EXPECT_FALSE(stdfs::exists(dir.path() / made)) << made;
  EXPECT_FALSE(b.has("stolen") || b.has("taken.json") || b.has("x"));
  EXPECT_EQ(b.read("keep.md"), "precious\n");
  // `.tarv` stays where it is; only done.md's records are new in it.
  ASSERT_TRUE(stdfs::is_directory(b.root / ".tarv"));
  auto own_after = snapshot(b.root / ".tarv");
  for (const auto& [path, content] : own_before) {
    if (path.starts_with("space-manifest") || path.starts_with("states") || path.starts_with("id-seq")) continue;
    EXPECT_EQ(own_after[path], content) << path;
  }
  EXPECT_TRUE(own_after.contains("space-manifest.json"));
  EXPECT_GE(logs.with_op("bad_stream_message").size(), 6u);
}

// What this device's `.tarvignore` excludes is never written, in the handshake's turn as in
// the live session: files, folders and histories the peer sends for such paths change
// nothing, and an ignored file of ours keeps its bytes.
TEST_F(HostilePeer, IgnoredPathsAreWrittenByNeitherTheHandshakeNorTheLiveSession) {
  b.write(".tarvignore", "*.log\nbuild/\nlocal.md\n");
  b.write("local.md", "mine\n");
  start({});
  auto send_ignored = [&](const std::string& turn) {
    const std::string theirs = turn + " theirs\n";
    peer.send(SyncMessage::FileCreated{turn + ".log", bytes(theirs), std::nullopt, std::nullopt});
    peer.send(SyncMessage::FolderCreated{"build"});
    peer.send(SyncMessage::FolderCreated{turn + "/build"});
    peer.send(SyncMessage::FileCreated{"build/" + turn + ".md", bytes(theirs), std::nullopt, std::nullopt});
    peer.send(SyncMessage::FileCreated{"local.md", bytes(theirs), std::nullopt,
                                       crdt::bridge::seed_from_text(theirs).encode_full_state()});
    peer.send(SyncMessage::FileUpdate{"local.md", crdt::bridge::seed_from_text(theirs).encode_full_state()});
    // A file the rules let through, sent last, shows the turn was taken in.
    peer.send(SyncMessage::FileCreated{turn + ".md", bytes(theirs), std::nullopt, std::nullopt});
  };
  send_ignored("handshake");
  peer.send(SyncMessage::FileDeleted{"", {}});
  ASSERT_TRUE(peer.read_turn());
  EXPECT_EQ(b.read("handshake.md"), "handshake theirs\n");
  send_ignored("live");
  ASSERT_TRUE(eventually([&] { return b.has("live.md"); }));
  for (const std::string turn : {"handshake", "live"}) {
    EXPECT_FALSE(b.has(turn + ".log")) << turn;
    EXPECT_FALSE(b.has(turn + "/build")) << turn;
  }
  EXPECT_FALSE(b.has("build"));
  EXPECT_EQ(b.read("local.md"), "mine\n");
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
