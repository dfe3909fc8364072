// chunk_file: the manifest of a file on disk, by the size tier of the file.
#include "sync/tier2/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/hash/hash.h"
#include "test_support/bytes.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

// Builds the expected manifest without going through storage: it cuts the bytes with the given
// sizes and hashes each piece in file order. The tests can then tell a wrong choice of tier from a
// right one.
ChunkManifest expected_manifest(std::span<const std::uint8_t> bytes, const cdc::Sizes& sizes) {
  ChunkManifest out;
  cdc::Chunker chunker(bytes, sizes);
  cdc::Cut cut;
  while (chunker.next(cut)) out.push_back(hash::blake3(bytes.subspan(cut.offset, cut.length)));
  return out;
}

using test::pseudo_random;
using test::write_bytes;

TEST(ChunkFile, ManifestsByFileSize) {
  test::TempDir dir;
  const cdc::Sizes first{16'384, 65'536, 262'144, 1}, second{131'072, 524'288, 2'097'152, 1};
  struct Case {
    const char* name;
    std::size_t size;
    cdc::Sizes tier;
  };
  // Pseudo-random bytes, so the tiers cut differently; the boundary one byte either side.
  const Bytes big = pseudo_random(52'428'800, 3);
  const std::vector<Case> cases = {
      {"one byte below 50 MiB uses the first tier", 52'428'799, first},
      {"exactly 50 MiB uses the second tier", 52'428'800, second},
      {"300 KiB", 300 * 1024, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix of one shared buffer, so the cases differ only in length. No case may be longer
    // than that buffer.
    const auto bytes = std::span<const std::uint8_t>(big).first(c.size);
    write_bytes(dir.path() / "f", bytes);
    auto m = storage::chunk_file(dir.path() / "f");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(*m, expected_manifest(bytes, c.tier));
    // The other tier must give a different manifest, or the check above would pass whichever tier
    // was used. At 300 KiB (307,200 bytes) the first tier has to cut at least once, as its largest
    // chunk is 262,144.
    EXPECT_NE(*m, expected_manifest(bytes, c.tier.avg == first.avg ? second : first)) << "the tiers cut apart";
    EXPECT_EQ(storage::chunk_bytes(bytes), *m) << "bytes in memory cut as the file of them";
  }
}

// The manifest of a seeded file of the second size tier, as recorded: what a device stores and
// offers for these bytes. Its chunks span many read blocks and end inside them.
TEST(ChunkFile, SeededFileManifestAsRecorded) {
  test::TempDir dir;
  // 62,914,565 bytes, between the tier boundaries at 52,428,800 and 524,288,000. The odd 5 keeps
  // the end off any power-of-two block boundary.
  const Bytes bytes = pseudo_random(60 * 1024 * 1024 + 5, 41);
  write_bytes(dir.path() / "f", bytes);
  auto m = storage::chunk_file(dir.path() / "f");
  ASSERT_TRUE(m.has_value()) << m.error();
  hash::Blake3 all;
  // Hashing the digests in order pins every chunk and its position in one value, so a moved cut or
  // a swapped pair changes it.
  for (const auto& d : *m) all.update(d);
  EXPECT_EQ(m->size(), 104u);
  EXPECT_EQ(hash::hex(all.finish()), "615d2da3c790ad35327fe9cba71df07c0d2be0e8c078851d0ab81dc4a1812458");
}

TEST(ChunkFile, EmptySmallAndEqualFiles) {
  test::TempDir dir;
  test::write_file(dir.path() / "empty", "");
  auto empty = storage::chunk_file(dir.path() / "empty");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // An empty file succeeds with no chunks, unlike the absent file below, which is an error.
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(storage::chunk_bytes({}).empty());

  // Below the 16,384-byte minimum, so the only chunk is the whole file.
  const Bytes small = pseudo_random(1000, 9);
  write_bytes(dir.path() / "small", small);
  auto one = storage::chunk_file(dir.path() / "small");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(*one, ChunkManifest{hash::blake3(small)});

  // The same bytes under another name and time give the same manifest.
  const Bytes medium = pseudo_random(700'000, 4);
  write_bytes(dir.path() / "a.bin", medium);
  write_bytes(dir.path() / "sub-b.dat", medium);
  EXPECT_EQ(storage::chunk_file(dir.path() / "a.bin"), storage::chunk_file(dir.path() / "sub-b.dat"));

  auto missing = storage::chunk_file(dir.path() / "absent");
  EXPECT_FALSE(missing.has_value());
}

TEST(ChunkFile, AnotherProcesssExclusiveLockFailsAtOnce) {
  test::TempDir dir;
  const auto path = dir.path() / "held.bin";
  test::write_file(path, "contents under a lock");
  // The child writes one byte to the first pipe once it has tried the lock. The second carries no
  // data: closing its write end is the signal to let go.
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must drop its own copy of the release write end, or its read below would never see
  // end of file.
  if (child == 0) {
    ::close(release[1]);
    ::close(locked[0]);
    const int fd = ::open(path.c_str(), O_RDONLY);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(locked[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the parent is done, or gone
    // Leaves without running exit handlers or flushing buffers copied from the parent; the lock
    // goes with the process.
    _exit(0);
  }
  ::close(release[0]);
  ::close(locked[1]);
  char c = 0;
  // Waits until the child has reported, so the lock is held before chunking starts.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The child lets go only after this returns, so a call that waited for the lock would hang the
  // test.
  auto m = storage::chunk_file(path);
  ::close(release[1]);
  // Reaping the child ensures the lock is gone before the last call. The assertions come
  // afterwards, so a failing one leaves no child behind.
  waitpid(child, nullptr, 0);
  ::close(locked[0]);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().rfind("Could not acquire read lock on " + path.string() + ": ", 0), 0u) << m.error();
  // Once the holder is gone the file chunks.
  EXPECT_TRUE(storage::chunk_file(path).has_value());
}

// A size equal to a boundary belongs to the larger tier: 52,428,799 gets an average of 65,536 and
// 52,428,800 gets 524,288. Only the number is passed, so the 5 GiB case needs no file.
TEST(ChunkSizes, TiersAtTheirBoundaries) {
  struct Case {
    std::uint64_t size;
    std::size_t min, avg, max;
  };
  for (const Case c : std::vector<Case>{{0, 16'384, 65'536, 262'144},
                                        {52'428'799, 16'384, 65'536, 262'144},
                                        {52'428'800, 131'072, 524'288, 2'097'152},
                                        {524'287'999, 131'072, 524'288, 2'097'152},
                                        {524'288'000, 524'288, 2'097'152, 8'388'608},
                                        {5'368'709'119, 524'288, 2'097'152, 8'388'608},
                                        {5'368'709'120, 1'048'576, 4'194'304, 16'777'216}}) {
    const auto s = storage::chunk_sizes_for(c.size);
    EXPECT_EQ(s.min, c.min) << c.size;
    EXPECT_EQ(s.avg, c.avg) << c.size;
    EXPECT_EQ(s.max, c.max) << c.size;
    EXPECT_EQ(s.level, 1u);
    EXPECT_TRUE(cdc::validate(s).has_value()) << c.size;
  }
}

}  // namespace
}  // namespace tarv::sync::tier2
