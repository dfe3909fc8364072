/*
 * Takes an exclusive file lock in this process and has forked children try for the same path,
 * first while it is held and again after it is unlocked.
 */
#include "platform/fs/flock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/temp_dir.h"

namespace tarv::fs {
namespace {

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  test::TempDir dir;
  auto path = dir.path() / "x.lock";
  auto lock = FileLock::exclusive(path);
  ASSERT_TRUE(lock) << lock.error();
  auto child_tries = [&] {
    pid_t pid = fork();
    // The child leaves through _exit so that it neither carries on with the test nor runs the
    // parent's cleanup.
    if (pid == 0) _exit(FileLock::try_exclusive(path) ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(child_tries());
  lock->unlock();
  EXPECT_TRUE(child_tries());
}

}  // namespace
}  // namespace tarv::fs
