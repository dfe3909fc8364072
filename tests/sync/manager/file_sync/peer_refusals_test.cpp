// A peer's message that this device refuses changes nothing of its bookkeeping: a file
// rename whose source is a folder leaves the folder and its files where they are (so the
// peer's later edits of those files still land), and a file deletion refused for a folder
// takes back no credit that another write issued.
#include <gtest/gtest.h>

#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "crdt/text_diff.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/sync_pair.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

struct PeerRefusals : RawPeerGuest {
  void SetUp() override {
    b.write("docs/inner.md", "inner\n");
    b.load_all();
    guest_done = peer.host_session_with(b, SyncMessage::SpaceManifest{{}, {}, {}});
    peer.send(SyncMessage::FileDeleted{"", {}});  // the end of the handshake turn
    ASSERT_TRUE(peer.read_turn());
  }
  // Everything sent before has been handled once this marker file is there.
  void settle(const std::string& marker) {
    peer.send(SyncMessage::FileCreated{marker, bytes("done\n"), std::nullopt, std::nullopt});
    ASSERT_TRUE(eventually([&] { return b.has(marker); }));
  }

  // The peer's edit of `rel`, made on this device's own history of it.
  RawBytes edit_on_our_history(const std::string& rel, const std::string& from, const std::string& to) {
    auto state = rt.block_on([](FileSyncContext c, std::string r) -> asio::awaitable<RawBytes> {
      auto found = actors::lookup(c, r);
      auto sender = co_await std::move(found);
      if (!sender) co_return RawBytes{};
      auto op = actors::request_full_state(*sender);
      auto full = co_await std::move(op);
      co_return full ? RawBytes(full->begin(), full->end()) : RawBytes{};
    }(b.context(""), rel));
    auto doc = crdt::CrdtDocument::from_state(state);
    EXPECT_TRUE(doc);
    if (!doc) return {};
    crdt::client_id::ThreadOverride author(4242);
    crdt::apply_diff_to_doc(*doc, from, to);
    return doc->encode_full_state();
  }
};

TEST_F(PeerRefusals, AFileRenameOfAFolderIsRefusedAndEditsBelowItStillLand) {
  const auto id = b.file_id("docs/inner.md");
  ASSERT_TRUE(id);
  peer.send(SyncMessage::FileRenamed{"docs", "moved", std::nullopt});
  ASSERT_NO_FATAL_FAILURE(settle("after-rename.md"));
  EXPECT_TRUE(stdfs::is_directory(b.root / "docs"));
  EXPECT_FALSE(b.has("moved"));
  EXPECT_EQ(b.file_id("docs/inner.md"), id);

  const RawBytes update = edit_on_our_history("docs/inner.md", "inner\n", "inner\nedited by the peer\n");
  ASSERT_FALSE(update.empty());
  peer.send(SyncMessage::Delta{"docs/inner.md", update, id});
  EXPECT_TRUE(eventually([&] { return b.read("docs/inner.md") == "inner\nedited by the peer\n"; }))
      << b.read("docs/inner.md");
  EXPECT_FALSE(logs.has_op("apply_remote_delta_failed"));
}

TEST_F(PeerRefusals, AFileDeletionRefusedForAFolderLeavesTheFoldersCreditAlone) {
  // The folder's creation issues a credit for the watcher's event of it; the refused
  // deletion that follows at once must not take it back, or that event goes to peers.
  peer.send(SyncMessage::FolderCreated{"made"});
  peer.send(SyncMessage::FileDeleted{"made", {}});
  ASSERT_NO_FATAL_FAILURE(settle("after-delete.md"));
  EXPECT_TRUE(stdfs::is_directory(b.root / "made"));
  EXPECT_EQ(b.anti_loop->outstanding(io::credit_key(b.root / "made")), 1u);
  // A folder that was there all along gets no credit from either.
  peer.send(SyncMessage::FileDeleted{"docs", {}});
  ASSERT_NO_FATAL_FAILURE(settle("after-second-delete.md"));
  EXPECT_EQ(b.anti_loop->outstanding(io::credit_key(b.root / "docs")), 0u);
  EXPECT_EQ(b.read("docs/inner.md"), "inner\n");
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
