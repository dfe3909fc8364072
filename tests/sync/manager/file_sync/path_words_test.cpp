// A peer's path is judged by what the disk holds along it, never by the words of a refusal:
// a folder whose name reads like one ("symbolic link", "not a folder") is made like any other.
#include <gtest/gtest.h>

#include "sync/manager/file_sync/sync_pair.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

struct PathWords : RawPeerGuest {};

TEST_F(PathWords, FoldersNamedLikeARefusalAreMadeInTheHandshake) {
  stdfs::create_directories(dir.path() / "outside");
  stdfs::create_directories(b.root);
  stdfs::create_directory_symlink(dir.path() / "outside", b.root / "link");
  b.load_all();
  guest_done = peer.host_session_with(b, SyncMessage::SpaceManifest{{}, {}, {}});
  const std::string made[] = {"symbolic link/inner", "not a folder/inner", "a/symbolic link/not a folder"};
  for (const auto& rel : made) peer.send(SyncMessage::FolderCreated{rel});
  peer.send(SyncMessage::FolderCreated{"link/inner"});  // a real link still stops it
  peer.send(SyncMessage::FileDeleted{"", {}});           // the end of the handshake turn
  ASSERT_TRUE(peer.read_turn());
  for (const auto& rel : made)
    EXPECT_TRUE(eventually([&] { return stdfs::is_directory(b.root / rel); })) << rel;
  EXPECT_FALSE(stdfs::exists(dir.path() / "outside/inner"));
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
