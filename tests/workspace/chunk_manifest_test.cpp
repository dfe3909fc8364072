/*
 * Drives the stored list of chunk hashes of a file through real temporary folders: what write
 * saves, read must give back, from a place that path_of derives from the file's path. The bytes on
 * disk are checked as well as the returned values, so the layout is pinned too. Paths that leave
 * the space, and links below the states folder, must be refused. No result of move or remove is
 * looked at here, so their effect is judged by reading afterwards.
 */
#include "workspace/chunk_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/temp_dir.h"

namespace tarv::workspace::chunk_manifest {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

ChunkHash hash_of(std::uint8_t fill) {
  ChunkHash h;
  h.fill(fill);
  return h;
}

TEST(ChunkManifest, WhatIsWrittenReadsBackTheSame) {
  struct Case {
    const char* name;
    std::string path;
    Hashes hashes;
  };
  const Case cases[] = {
      {"an empty file has no chunks", "empty.bin", {}},
      {"one chunk", "one.bin", {hash_of(1)}},
      {"folders are made beneath the states folder", "media/2026/clip.bin", {hash_of(2), hash_of(3), hash_of(2)}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write(dir.path(), c.path, c.hashes)) << c.name;
    // The record is bare 32-byte hashes with no header or count: three chunks give 96 bytes, and
    // an empty file gives a record of 0 bytes that still reads back as an empty list.
    EXPECT_EQ(read_file(dir.path() / ".tarv/states" / (c.path + ".manifest")).size(), 32 * c.hashes.size()) << c.name;
    auto back = read(dir.path(), c.path);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.hashes) << c.name;
    // A second version replaces the first.
    ASSERT_TRUE(write(dir.path(), c.path, {hash_of(9)})) << c.name;
    EXPECT_EQ(read(dir.path(), c.path), Result<Hashes>(Hashes{hash_of(9)})) << c.name;
  }
}

TEST(ChunkManifest, RefusesWhatIsNotARecord) {
  TempDir dir;
  const stdfs::path states = dir.path() / ".tarv/states";
  // 33 bytes are one whole hash and one byte over; the record must be refused as a whole rather
  // than read as its first hash.
  write_file(states / "odd.manifest", std::string(33, 'x'));
  auto odd = read(dir.path(), "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "the manifest of odd is 33 bytes, not a whole number of 32-byte hashes");
  EXPECT_FALSE(read(dir.path(), "absent"));

  auto p = path_of(dir.path(), "a/b.bin");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, states / "a" / "b.bin.manifest");
  for (const char* refused : {"../b.bin", "/etc/passwd", ".tarv/x", ""}) {
    EXPECT_FALSE(path_of(dir.path(), refused)) << refused;
    EXPECT_FALSE(write(dir.path(), refused, {hash_of(1)})) << refused;
  }
  EXPECT_EQ(path_of(dir.path(), "../b.bin").error(), "rejected peer path ../b.bin: parent-directory (`..`) component");

  // A link among the states folders is never followed, to read, write or remove.
  const stdfs::path outside = dir.path() / "outside";
  // 32 bytes have the length of one good hash, so the length check cannot be what refuses this
  // record; the refusal has to come from the link on the way to it.
  write_file(outside / "c.bin.manifest", std::string(32, 'o'));
  stdfs::create_directory_symlink(outside, states / "linked");
  EXPECT_FALSE(read(dir.path(), "linked/c.bin"));
  EXPECT_FALSE(write(dir.path(), "linked/c.bin", {hash_of(1)}));
  remove(dir.path(), "linked/c.bin");
  EXPECT_EQ(read_file(outside / "c.bin.manifest"), std::string(32, 'o'));
}

TEST(ChunkManifest, MovesWithItsFileAndGoesWithIt) {
  TempDir dir;
  ASSERT_TRUE(write(dir.path(), "a.bin", {hash_of(4)}));
  move(dir.path(), "a.bin", "new/folder/b.bin");
  EXPECT_FALSE(read(dir.path(), "a.bin"));
  EXPECT_EQ(read(dir.path(), "new/folder/b.bin"), Result<Hashes>(Hashes{hash_of(4)}));
  move(dir.path(), "never.bin", "other.bin");  // nothing to move
  EXPECT_FALSE(stdfs::exists(dir.path() / ".tarv/states/other.bin.manifest"));
  remove(dir.path(), "new/folder/b.bin");
  EXPECT_FALSE(read(dir.path(), "new/folder/b.bin"));
}

}  // namespace
}  // namespace tarv::workspace::chunk_manifest
