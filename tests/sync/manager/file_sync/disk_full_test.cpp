// A receiver whose disk fills up during the first sync, on a real small file system: the
// user is told once, no temporary file is left, and once room is made the session ends by
// itself, so that the next connection (as the reconnect makes it) brings every file that
// was missed, with neither side restarted.
#include <gtest/gtest.h>

#include <thread>

#include "sync/manager/file_sync/sync_pair.h"
#include "test_support/small_disk.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

std::size_t temp_files_below(const stdfs::path& root) {
  std::size_t n = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    n += e.path().filename().string().starts_with(".tarv.tmp.") ? 1 : 0;
  return n;
}

TEST(DiskFull, FilesMissedForLackOfRoomArriveOnceThereIsRoomWithoutARestart) {
  log::Capture logs;
  test::TempDir dir;
  test::SmallDisk disk(dir.path() / "disk", 2u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
  async::Runtime rt{2, 4};
  Side a{rt, dir.path() / "a", 1001};
  Side b{rt, dir.path() / "disk" / "space", 2002};
  // Files that are no text (no histories to store), about twice what is left on the disk.
  constexpr int kFiles = 20;
  auto content_of = [](int i) { return std::string(48 * 1024, static_cast<char>(0x80 + i)); };
  for (int i = 0; i < kFiles; ++i) a.write("f" + std::to_string(i) + ".bin", content_of(i));
  test::write_file(dir.path() / "disk" / "filler", std::string(1536 * 1024, 'f'));
  auto arrived = [&] {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "f" + std::to_string(i) + ".bin";
      n += b.has(rel) && b.read(rel) == content_of(i) ? 1 : 0;
    }
    return n;
  };

  auto first = connect(rt, a, b);
  ASSERT_TRUE(eventually([&] { return logs.with_op("file_handshake_done").size() >= 2; }));
  EXPECT_LT(arrived(), kFiles);
  EXPECT_EQ(logs.with_op("disk_full").size(), 1u);
  EXPECT_EQ(b.sink->payloads_of("sync-disk-full").size(), 1u);
  EXPECT_EQ(temp_files_below(b.root), 0u);

  disk.free();
  const bool ended = eventually([&] { return logs.has_op("disk_room_again"); });
  EXPECT_TRUE(ended) << "the session did not end once there was room";
  if (!ended) first->close();
  first->wait();

  auto second = connect(rt, a, b);
  EXPECT_TRUE(eventually([&] { return arrived() == kFiles; })) << arrived() << " of " << kFiles;
  second->close();
  second->wait();
  EXPECT_EQ(temp_files_below(b.root), 0u);
  EXPECT_EQ(logs.with_op("disk_full").size(), 1u);
  if (HasFailure()) dump_logs(logs);
}

// A session that ended while the disk was full, before it had room again, leaves nothing
// behind that keeps the user from being told the next time the disk fills.
TEST(DiskFull, TheUserIsToldAgainWhenTheDiskFillsAgainAfterASessionEndedWhileItWasFull) {
  log::Capture logs;
  test::TempDir dir;
  test::SmallDisk disk(dir.path() / "disk", 2u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
  async::Runtime rt{2, 4};
  Side a{rt, dir.path() / "a", 1001};
  Side b{rt, dir.path() / "disk" / "space", 2002};
  auto content_of = [](int i) { return std::string(48 * 1024, static_cast<char>(0x80 + i)); };
  auto write_files = [&](int from, int to) {
    for (int i = from; i < to; ++i) a.write("f" + std::to_string(i) + ".bin", content_of(i));
  };
  auto arrived = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (!b.has("f" + std::to_string(i) + ".bin") || b.read("f" + std::to_string(i) + ".bin") != content_of(i))
        return false;
    return true;
  };
  write_files(0, 20);
  test::write_file(dir.path() / "disk" / "filler", std::string(1536 * 1024, 'f'));
  auto told = [&] { return b.sink->payloads_of("sync-disk-full").size(); };

  auto first = connect(rt, a, b);
  ASSERT_TRUE(eventually([&] { return told() == 1; }));
  first->close();  // while the disk is still full
  first->wait();
  disk.free();
  auto second = connect(rt, a, b);
  ASSERT_TRUE(eventually([&] { return arrived(0, 20); }));
  std::this_thread::sleep_for(1500ms);  // the session looks at the disk once a second
  second->close();
  second->wait();

  ASSERT_TRUE(disk.fill("filler2"));
  write_files(20, 30);
  auto third = connect(rt, a, b);
  EXPECT_TRUE(eventually([&] { return told() == 2; })) << "told " << told() << " times";
  third->close();
  third->wait();
  EXPECT_EQ(logs.with_op("disk_full").size(), told());
  if (HasFailure()) dump_logs(logs);
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
