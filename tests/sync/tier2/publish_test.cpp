// publish_file: this device's copy of a kept-whole file put into the chunk store, chunk by
// chunk, with its manifest recorded.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "platform/objstore/object_store.h"
#include "sync/manager/file_sync/opaque.h"
#include "sync/tier2/storage.h"
#include "sync/tier2/wiring.h"
#include "test_support/bytes.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

using test::pseudo_random;
using test::write_bytes;

struct Publish : ::testing::Test {
  test::TempDir dir;
  stdfs::path root = dir.path() / "space";
  stdfs::path blobs = dir.path() / "blobs";
  ChunkStore store{objstore::folder_store(blobs)};
  async::Runtime rt{2, 4};

  void SetUp() override { stdfs::create_directories(root / ".tarv/states"); }
  Result<ChunkManifest> publish(const std::string& rel) { return rt.block_on(publish_file(store, root, rel)); }
  std::map<std::string, stdfs::file_time_type> objects() {
    std::map<std::string, stdfs::file_time_type> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(blobs, ec)) out[e.path().filename().string()] = e.last_write_time();
    return out;
  }
};

// Cuts cross the blocks the file is read in, and a stretch that repeats gives chunks that
// repeat: the manifest is the one chunk_file gives, every chunk is in the store with
// exactly its bytes, each distinct chunk once, and the recorded manifest is the same.
TEST_F(Publish, EveryChunkIsStoredWithItsBytesAndTheManifestIsRecorded) {
  Bytes bytes = pseudo_random(9 * 1024 * 1024 + 123, 7);
  const Bytes stretch = pseudo_random(1024 * 1024, 8);
  for (std::size_t at : {std::size_t{1} << 20, std::size_t{5} << 20})
    std::copy(stretch.begin(), stretch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  write_bytes(root / "media/clip.bin", bytes);

  auto manifest = publish("media/clip.bin");
  ASSERT_TRUE(manifest) << manifest.error();
  auto expected = storage::chunk_file(root / "media/clip.bin");
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*manifest, *expected);
  const std::set<Hash> distinct(manifest->begin(), manifest->end());
  EXPECT_LT(distinct.size(), manifest->size()) << "the repeated stretch should repeat a chunk";
  EXPECT_EQ(objects().size(), distinct.size());

  // The chunks, read back from the store in order, are the file.
  Bytes joined;
  for (const Hash& h : *manifest) {
    auto piece = rt.block_on(store.read(h));
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_EQ(hash::blake3(*piece), h);
    joined.insert(joined.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(joined, bytes);

  auto recorded = manager::file_sync::opaque::read_chunk_manifest(root, "media/clip.bin");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(*recorded, *manifest);

  // Published again: the chunks are there already, and none is written again.
  const auto before = objects();
  auto again = publish("media/clip.bin");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *manifest);
  EXPECT_EQ(objects(), before);
}

TEST_F(Publish, OnlyRegularFilesBeneathTheRootArePublished) {
  write_bytes(dir.path() / "outside.bin", pseudo_random(1000, 1));
  stdfs::create_symlink(dir.path() / "outside.bin", root / "link.bin");
  ASSERT_EQ(::mkfifo((root / "pipe.bin").c_str(), 0600), 0);
  stdfs::create_directories(root / "folder.bin");
  for (const char* rel : {"link.bin", "pipe.bin", "folder.bin", "../outside.bin", "missing.bin"}) {
    SCOPED_TRACE(rel);
    auto manifest = publish(rel);
    EXPECT_FALSE(manifest);
  }
  EXPECT_TRUE(objects().empty());
}

// A store that refuses every write: the publish ends with the store's error (the reading,
// which waits for free writers, stops too) and records no manifest. The file has far more
// chunks than can wait for a writer.
TEST_F(Publish, AFailingStoreEndsThePublishWithItsErrorAndRecordsNothing) {
  write_bytes(dir.path() / "not-a-folder", pseudo_random(10, 2));
  ChunkStore broken{objstore::folder_store(dir.path() / "not-a-folder")};
  write_bytes(root / "media/clip.bin", pseudo_random(6 * 1024 * 1024, 3));
  auto manifest = rt.block_on(publish_file(broken, root, "media/clip.bin"));
  ASSERT_FALSE(manifest);
  EXPECT_NE(manifest.error().find("could not store a piece of media/clip.bin"), std::string::npos) << manifest.error();
  EXPECT_FALSE(manager::file_sync::opaque::read_chunk_manifest(root, "media/clip.bin"));
}

TEST_F(Publish, AnEmptyFileHasAnEmptyManifestAndStoresNothing) {
  write_bytes(root / "empty.bin", {});
  auto manifest = publish("empty.bin");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(manifest->empty());
  EXPECT_TRUE(objects().empty());
}

}  // namespace
}  // namespace tarv::sync::tier2
