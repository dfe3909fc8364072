// Two real device processes (tools/sync_node) where the receiver's space lies on a small
// file system of its own (a tmpfs in this test's mount namespace, which the processes it
// starts inherit): files that find the disk full, in the first sync or as chunks in the
// live session, arrive once room is made, with neither process restarted, the user is told
// once for each time the disk filled, and no temporary file is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/bytes.h"
#include "test_support/small_disk.h"
#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2::disk_full_testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using Node = test::SyncNode;

// Bytes that are not text and do not repeat, so that no chunk is shared.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out = test::noise(size, seed);
  out[0] = '\xff';  // never valid UTF-8
  return out;
}

std::size_t temp_files_below(const stdfs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().starts_with(".tarv.tmp.") ? 1 : 0;
  return n;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DiskFullProcesses, FilesThatFoundTheDiskFullArriveOnceThereIsRoomWithNeitherDeviceRestarted) {
  test::TempDir dir;
  test::SmallDisk disk(dir.path() / "disk", 8u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
  Node a(dir.path() / "a"), b(dir.path() / "b");
  b.space = dir.path() / "disk" / "space";  // B's data and log stay off the small disk
  stdfs::create_directories(b.space);

  // The first sync: text files (each with its history beside it) about twice what is left.
  constexpr int kTexts = 12;
  auto text_of = [](int i) { return std::string(200 * 1024, static_cast<char>('a' + i)) + "\n"; };
  for (int i = 0; i < kTexts; ++i) a.write("docs/t" + std::to_string(i) + ".md", text_of(i));
  test::write_file(dir.path() / "disk" / "filler", std::string(7 << 20, 'f'));
  auto texts_here = [&] {
    int n = 0;
    for (int i = 0; i < kTexts; ++i) n += b.read("docs/t" + std::to_string(i) + ".md") == text_of(i) ? 1 : 0;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  ASSERT_TRUE(eventually([&] { return b.log_text().find("op=disk_full ") != std::string::npos; }, 60000ms))
      << b.log_text();
  EXPECT_LT(texts_here(), kTexts);
  disk.free();
  EXPECT_TRUE(eventually([&] { return texts_here() == kTexts; }, 60000ms)) << texts_here() << " of " << kTexts;

  // In the live session: files that are not text move as chunks, and the disk is full
  // again when they come.
  ASSERT_TRUE(disk.fill("filler2"));
  constexpr int kBinaries = 3;
  std::vector<std::string> binaries;
  for (int i = 0; i < kBinaries; ++i) {
    binaries.push_back(noise(256 * 1024, 100 + i));
    a.write("media/b" + std::to_string(i) + ".bin", binaries.back());
  }
  auto binaries_here = [&] {
    int n = 0;
    for (int i = 0; i < kBinaries; ++i) n += b.read("media/b" + std::to_string(i) + ".bin") == binaries[i] ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return b.log_text().find("op=tier2_landing_failed") != std::string::npos; }, 60000ms))
      << b.log_text();
  EXPECT_EQ(binaries_here(), 0);
  disk.free("filler2");
  EXPECT_TRUE(eventually([&] { return binaries_here() == kBinaries; }, 60000ms))
      << binaries_here() << " of " << kBinaries << "\n"
      << b.log_text();

  EXPECT_EQ(texts_here(), kTexts);
  EXPECT_EQ(temp_files_below(b.space), 0u);
  // Once for each time the disk filled, however many files found it full.
  EXPECT_EQ(count_of(b.log_text(), "op=disk_full "), 2u) << b.log_text();
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tarv::sync::tier2::disk_full_testing
