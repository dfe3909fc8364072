/*
 * Checks, on real files, that new folders come out private and that durable writes leave the right
 * bytes and permission bits. Each test works in its own temporary folder, calls the function under
 * test and reads contents and mode back from disk. Refusals are checked through the error text
 * carried in the result.
 */
#include "platform/fs/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/atomic.h"
#include "test_support/temp_dir.h"

namespace tarv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The zeroed struct makes a failed stat yield 0, which equals none of the modes expected below.
// The mask drops the file type bits.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CreatePrivateFolders, MissingFoldersAreTheOwnersAloneAndExistingOnesKeepTheirMode) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(create_private_folders(dir.path() / "a/b/c"));
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir.path() / made), 0700u) << made;
  // 0755 differs from the 0700 given to new folders, so a call that also reset existing folders
  // would show here.
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  ASSERT_TRUE(create_private_folders(dir.path() / "a/b/c"));  // already there: nothing to do

  write_file(dir.path() / "file", "x");
  auto refused = create_private_folders(dir.path() / "file/sub");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a folder"), std::string::npos) << refused.error();
}

TEST(AtomicWriteDurable, WritesLikeAtomicWriteAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto kept_bits = dir.path() / "kept.txt";
  write_file(kept_bits, "old");
  ::chmod(kept_bits.c_str(), 0640);
  ASSERT_TRUE(atomic_write_durable(kept_bits, "new"));
  EXPECT_EQ(read_file(kept_bits), "new");
  // No mode was passed, so the 0640 of the replaced file has to survive the write.
  EXPECT_EQ(mode_of(kept_bits), 0640u);

  const auto secret = dir.path() / "secret.json";
  ASSERT_TRUE(atomic_write_durable(secret, "[1,2]", 0600));
  EXPECT_EQ(read_file(secret), "[1,2]");
  EXPECT_EQ(mode_of(secret), 0600u);
  for (const auto& entry : stdfs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(kAtomicTempPrefix)) << entry.path();

  auto missing = atomic_write_durable(dir.path() / "no/such/folder.json", "[]");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to write temp bytes: ")) << missing.error();
  ASSERT_TRUE(sync_file_and_folder(secret));
  EXPECT_FALSE(sync_file_and_folder(dir.path() / "gone"));
}

}  // namespace
}  // namespace tarv::fs
