/*
 * Checks that a whole file is read whatever size it reports, and that a failed read hands back the
 * system's error code.
 */
#include "platform/fs/read.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tarv::fs {
namespace {

TEST(ReadWholeFile, ReadsLargeFilesAndFilesWhoseSizeSaysZero) {
  test::TempDir dir;
  std::string big(300000, 'x');
  // The odd last byte makes a read that stops short or repeats an earlier block compare unequal.
  big[299999] = 'y';
  test::write_file(dir.path() / "big", big);
  EXPECT_EQ(*read_whole_file(dir.path() / "big"), big);
  test::write_file(dir.path() / "empty", "");
  EXPECT_EQ(*read_whole_file(dir.path() / "empty"), "");
  // procfs reports size 0 for files that do have content.
  auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(ReadWholeFile, KeepsTheOperatingSystemsError) {
  test::TempDir dir;
  EXPECT_EQ(read_whole_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_whole_file(dir.path()).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tarv::fs
