#include "platform/fs/atomic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "test_support/small_disk.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"

namespace tarv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

bool has_temp_file(const stdfs::path& dir) {
  for (const auto& entry : stdfs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(kAtomicTempPrefix)) return true;
  return false;
}

mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicTempPath, FreshNameBesideTheTarget) {
  auto a = atomic_temp_path("/x/y/target.json");
  auto b = atomic_temp_path("/x/y/target.json");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), "/x/y");
  const std::string name = a->filename().string();
  ASSERT_TRUE(name.starts_with(".tarv.tmp."));
  EXPECT_EQ(name.size(), 10u + 36u);
  EXPECT_EQ(atomic_temp_path("bare.txt")->parent_path(), "");
  for (const char* no_parent : {"", "/"}) {
    auto none = atomic_temp_path(no_parent);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "File has no parent directory");
    EXPECT_EQ(atomic_write(no_parent, "x").error(), "File has no parent directory");
  }
}

TEST(AtomicWrite, CreatesThenReplacesWhileAnOpenReaderKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir.path() / "notes.md";
  ASSERT_TRUE(atomic_write(target, "first"));
  EXPECT_EQ(read_file(target), "first");

  int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(atomic_write(target, "second, longer"));
  char buffer[32] = {};
  ASSERT_EQ(::read(reader, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "first");
  ::close(reader);

  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicWrite, KeepsTheReplacedFilesPermissionBits) {
  TempDir dir;
  const auto target = dir.path() / "private.txt";
  write_file(target, "old");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(mode_of(target), 0640u);

  // A caller's own temporary file takes the target's bits too.
  ::chmod(target.c_str(), 0604);
  auto temp = atomic_temp_path(target);
  write_file(*temp, "third");
  ::chmod(temp->c_str(), 0666);
  ASSERT_TRUE(atomic_replace(*temp, target));
  EXPECT_EQ(mode_of(target), 0604u);
  EXPECT_EQ(read_file(target), "third");
}

TEST(AtomicWrite, ExactModeWinsOverTheOldFilesLooserBits) {
  TempDir dir;
  const auto target = dir.path() / "secret.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write(target, "[1,2]", 0600));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(atomic_write(dir.path() / "fresh.json", "[]", 0600));
  EXPECT_EQ(mode_of(dir.path() / "fresh.json"), 0600u);
}

TEST(AtomicReplace, GivesUpAfterTwentyAttemptsAndRemovesTheTemporaryFile) {
  TempDir dir;
  // The name is not UTF-8; the message shows the replacement character in its place.
  const auto target = dir.path() / "occupied\xff";
  stdfs::create_directories(target / "inside");
  const auto started = std::chrono::steady_clock::now();
  auto result = atomic_write(target, "bytes");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "atomic replace of " + (dir.path() / "occupied\xEF\xBF\xBD").string() +
                                " failed after 20 attempts: Is a directory");
  EXPECT_GE(elapsed, std::chrono::milliseconds(90));
  EXPECT_FALSE(has_temp_file(dir.path()));
  EXPECT_TRUE(stdfs::is_directory(target / "inside"));
}

TEST(AtomicReplace, AFailureThatClearsBeforeTheLastAttemptEndsInSuccess) {
  TempDir dir;
  // An empty folder in the way: the renames fail until one rmdir clears it.
  const auto target = dir.path() / "soon-free";
  stdfs::create_directories(target);
  // The clearer keeps its core from the moment the write has begun (its temporary file is
  // there, so the renames follow at once) and clears 10 ms later, well inside the ~95 ms of
  // attempts. It never sleeps: a thread woken from a sleep on a busy machine can wait past
  // the whole window for a core, and then the write rightly fails.
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(10);
    while (!has_temp_file(dir.path()) && clock::now() < give_up) std::this_thread::yield();
    const auto at = clock::now() + std::chrono::milliseconds(10);
    while (clock::now() < at) {
    }
    cleared = ::rmdir(target.c_str()) == 0;
  });
  auto result = atomic_write(target, "landed");
  clearer.join();
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), "landed");
  EXPECT_FALSE(has_temp_file(dir.path()));
}

// Root ignores permission bits, so the unwritable folder is tried as an unprivileged user.
TEST(AtomicWrite, AnUnwritableFolderFailsBeforeTouchingTheTarget) {
  TempDir dir;
  const auto folder = dir.path() / "locked";
  const auto target = folder / "t.txt";
  write_file(target, "kept");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  ::chmod(target.c_str(), 0666);
  const int verdict = test::run_unprivileged([&] {
    auto result = atomic_write(target, "new");
    bool ok = !result && result.error().starts_with("Failed to write temp bytes: ") &&
              result.error().find("ermission") != std::string::npos;
    return ok ? 0 : 1;
  });
  if (verdict == test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(read_file(target), "kept");
}

// On a disk with no room left a write fails, leaves the target as it was and no temporary
// file behind; once there is room again the same write succeeds.
TEST(AtomicWrite, AFullDiskFailsWithoutLeavingATemporaryFile) {
  TempDir dir;
  test::SmallDisk disk(dir.path() / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
  const auto target = dir.path() / "disk" / "t.bin";
  write_file(target, "kept");
  ASSERT_TRUE(disk.fill());
  const std::string bytes(64 * 1024, 'x');
  const std::pair<const char*, std::function<Status()>> writes[] = {
      {"atomic_write", [&] { return atomic_write(target, std::string_view(bytes)); }},
      {"atomic_write_durable", [&] { return atomic_write_durable(target, bytes); }},
  };
  for (const auto& [name, write] : writes) {
    EXPECT_FALSE(write()) << name;
    EXPECT_EQ(read_file(target), "kept") << name;
    EXPECT_FALSE(has_temp_file(target.parent_path())) << name;
  }
  disk.free();
  EXPECT_TRUE(atomic_write(target, std::string_view(bytes)));
  EXPECT_EQ(read_file(target), bytes);
}

// What stood at the target when the new file took its place: its bytes once its writers
// are done, unless its stat shows it unchanged; a folder is never moved away; no
// temporary file is left in any case.
TEST(AtomicReplaceReadingOld, GivesTheReplacedFilesBytesOnceItsWritersAreDone) {
  enum class Before { File, OpenWriter, Unchanged, Nothing, Folder };
  struct Case {
    const char* name;
    Before before;
    bool ok;
    std::optional<std::string> old;
  };
  const Case cases[] = {{"a file", Before::File, true, "old\n"},
                        {"a writer that opened it before writes after", Before::OpenWriter, true, "old\nlate\n"},
                        {"a file its stat shows unchanged", Before::Unchanged, true, std::nullopt},
                        {"nothing", Before::Nothing, true, std::nullopt},
                        {"a folder", Before::Folder, false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "t.md";
    if (c.before == Before::Folder)
      stdfs::create_directories(target / "inside");
    else if (c.before != Before::Nothing)
      write_file(target, "old\n");
    std::thread writer;
    if (c.before == Before::OpenWriter) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      writer = std::thread([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!::write(fd, "late\n", 5);
        ::close(fd);
      });
    }
    const auto temp = atomic_temp_path(target);
    ASSERT_TRUE(temp);
    write_file(*temp, "new\n");
    auto old = atomic_replace_reading_old(*temp, target, [&](const struct stat&) { return c.before == Before::Unchanged; });
    if (writer.joinable()) writer.join();
    ASSERT_EQ(old.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*old, c.old);
      EXPECT_EQ(read_file(target), "new\n");
    } else {
      EXPECT_TRUE(stdfs::is_directory(target / "inside"));
    }
    EXPECT_FALSE(has_temp_file(dir.path()));
  }
}

}  // namespace
}  // namespace tarv::fs
