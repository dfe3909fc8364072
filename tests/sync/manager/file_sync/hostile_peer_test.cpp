// A peer that speaks the protocol by hand and sends what no honest peer sends: paths that
// leave the space or run through links, the space's own `.tarv` folder, ids that are no
// ids, creations aimed at files this device holds, deletions aimed at folders, renames
// onto existing files, and messages addressed to another space. Nothing outside the root
// may change, and no file of ours may be lost.
#include <gtest/gtest.h>

#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/sync_pair.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

using protocol::SyncMessage;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every file below `dir` with its content.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = test::read_file(e.path());
  return out;
}

// The raw peer: an endpoint, its connection and stream to the device under test.
struct RawPeer {
  async::Runtime& rt;
  quic::Endpoint endpoint = bind_endpoint();
  std::optional<quic::Connection> conn;
  std::shared_ptr<quic::BiStream> stream;

  void dial(const quic::EndpointAddr& to) {
    auto opened = rt.block_on([](quic::Endpoint ep, quic::EndpointAddr to) -> asio::awaitable<std::optional<std::pair<quic::Connection, quic::BiStream>>> {
      auto op = ep.connect(to, kSyncAlpn);
      auto c = co_await std::move(op);
      if (!c) co_return std::nullopt;
      auto bi = c->open_bi();
      auto s = co_await std::move(bi);
      if (!s) co_return std::nullopt;
      co_return std::make_pair(*c, std::move(*s));
    }(endpoint, to));
    ASSERT_TRUE(opened);
    conn = opened->first;
    stream = std::make_shared<quic::BiStream>(std::move(opened->second));
  }
  void send(const SyncMessage& m, std::optional<std::string> space = std::nullopt) {
    Bytes body = space ? m.encode(*space) : m.encode();
    auto ok = rt.block_on([](std::shared_ptr<quic::BiStream> s, Bytes b) -> asio::awaitable<bool> {
      auto op = io::write_message(&s->send, std::move(b));
      co_return static_cast<bool>(co_await std::move(op));
    }(stream, std::move(body)));
    ASSERT_TRUE(ok);
  }
  std::optional<SyncMessage> receive() {
    auto got = rt.block_on([](std::shared_ptr<quic::BiStream> s) -> asio::awaitable<std::optional<SyncMessage>> {
      auto op = io::read_message(&s->recv);
      auto body = co_await std::move(op);
      if (!body) co_return std::nullopt;
      auto decoded = protocol::decode_envelope(*body);
      if (!decoded) co_return std::nullopt;
      co_return std::move(decoded->message);
    }(stream));
    return got;
  }
  // Reads until the device's end marker; false when the stream ended first.
  bool read_turn() {
    for (int i = 0; i < 10'000; ++i) {
      auto m = receive();
      if (!m) return false;
      if (auto* d = m->get_if<SyncMessage::FileDeleted>(); d && d->relative_path.empty()) return true;
    }
    return false;
  }
};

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
    b.load_all();
  }
  void TearDown() override {
    if (peer.conn) peer.conn->close(0, "test over");
    if (guest_done) guest_done->recv_blocking();
    if (HasFailure()) dump_logs(logs);
  }

  // The device accepts; the raw peer dials, exchanges manifests as the host would.
  void start(std::vector<protocol::FileManifestEntry> entries) {
    auto [tx, rx] = async::oneshot<std::string>();
    guest_done = std::move(rx);
    auto feed = std::make_shared<LocalDeltaFeed>(subscribe_local_changes(b.broadcast, b.ring, peer.endpoint.id().to_string()));
    rt.spawn([](quic::Endpoint ep, FileSyncContext ctx, std::shared_ptr<LocalDeltaFeed> feed,
                async::OneShotSender<std::string> done) -> asio::awaitable<void> {
      auto accept = ep.accept();
      auto c = co_await std::move(accept);
      if (!c) co_return done.send("no connection");
      auto bi = c->accept_bi();
      auto s = co_await std::move(bi);
      if (!s) co_return done.send(s.error());
      auto op = run_side(ctx, *c, std::move(*s), std::move(*feed), Role::Guest);
      done.send(co_await std::move(op));
    }(b.endpoint, b.context(peer.endpoint.id().to_string()), feed, std::move(tx)));
    peer.dial(b.endpoint.addr());
    peer.send(SyncMessage::SpaceManifest{std::move(entries), {}, {}});
    auto theirs = peer.receive();
    ASSERT_TRUE(theirs && theirs->is<SyncMessage::SpaceManifest>());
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
  peer.send(SyncMessage::FileCreated{"done.md", bytes("done\n"), std::nullopt, std::nullopt});
  ASSERT_TRUE(eventually([&] { return b.has("done.md"); }));

  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_TRUE(stdfs::is_symlink(b.root / "link"));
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

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
