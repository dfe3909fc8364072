#include "platform/fs/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/fs/atomic.h"
#include "test_support/temp_dir.h"

namespace tarv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Resolves every path below a held folder by the walk of O_NOFOLLOW opens while alive, as
// on a kernel without openat2.
struct WalkInsteadOfOpenat2 {
  WalkInsteadOfOpenat2() { testing::use_openat2(false); }
  ~WalkInsteadOfOpenat2() { testing::use_openat2(true); }
};

void expect_only_regular_files_read(const TempDir& dir) {
  const stdfs::path space = dir.path() / "space";
  const stdfs::path outside = dir.path() / "outside";
  write_file(outside / "secret.txt", "outside");
  write_file(space / "docs" / "plain.md", "inside\r\n");
  write_file(space / "big.md", std::string(200000, 'x'));
  stdfs::create_symlink(outside / "secret.txt", space / "docs" / "link.md");
  stdfs::create_directory_symlink(outside, space / "escape");
  ASSERT_EQ(::mkfifo((space / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* relative;
    std::optional<std::string> text;  // none: refused with `kind`
    ReadFailure kind = ReadFailure::Failed;
  };
  const Case cases[] = {
      {"docs/plain.md", std::string("inside\r\n")},
      {"big.md", std::string(200000, 'x')},
      {"docs/link.md", std::nullopt, ReadFailure::NotRegular},
      {"escape/secret.txt", std::nullopt, ReadFailure::NotRegular},
      {"../outside/secret.txt", std::nullopt, ReadFailure::NotRegular},
      {"/etc/hostname", std::nullopt, ReadFailure::NotRegular},
      {"docs", std::nullopt, ReadFailure::NotRegular},
      {"pipe", std::nullopt, ReadFailure::NotRegular},
      {"docs/missing.md", std::nullopt, ReadFailure::Missing},
  };
  auto folder = Folder::open(space);
  ASSERT_TRUE(folder) << folder.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto read = read_regular_beneath(*folder, c.relative);
    if (c.text) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.text);
      // The same file compared with its bytes: only exactly those are held.
      std::string one_other = *c.text;
      one_other[one_other.size() - 1] ^= 0x20;
      EXPECT_TRUE(holds_bytes_beneath(*folder, c.relative, *c.text));
      EXPECT_FALSE(holds_bytes_beneath(*folder, c.relative, *c.text + "x"));
      EXPECT_FALSE(holds_bytes_beneath(*folder, c.relative, c.text->substr(0, c.text->size() - 1)));
      EXPECT_FALSE(holds_bytes_beneath(*folder, c.relative, one_other));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, c.kind) << read.error().message();
      EXPECT_FALSE(holds_bytes_beneath(*folder, c.relative, "outside"));
      EXPECT_FALSE(holds_bytes_beneath(*folder, c.relative, ""));
    }
  }
  EXPECT_EQ(read_file(outside / "secret.txt"), "outside");
  // A folder beneath is opened through real folders only.
  EXPECT_TRUE(folder->open_beneath("docs"));
  EXPECT_FALSE(folder->open_beneath("escape"));
  EXPECT_FALSE(folder->open_beneath("../outside"));
}

// A NUL in the path would cut it short at the system call ("..<NUL>/secret.txt" is
// "../secret.txt" there), and the other control characters are in no name shared: refused
// by both ways of resolving, before the kernel sees the path.
void expect_control_paths_refused(const TempDir& dir) {
  using namespace std::string_literals;
  const stdfs::path space = dir.path() / "space";
  write_file(dir.path() / "secret.txt", "outside");
  write_file(space / "docs" / "plain.md", "inside");
  write_file(space / ".tarv" / "workspace.json", "{}");
  auto folder = Folder::open(space);
  ASSERT_TRUE(folder) << folder.error();
  for (const std::string& relative :
       {"..\0/secret.txt"s, "docs/..\0/..\0/secret.txt"s, "docs/plain.md\0x"s, ".tarv\0/workspace.json"s,
        "a/..\0/x"s, "docs/plain.md\x1b]0;x\x07"s, "docs/plain\t.md"s, "docs\x7f/plain.md"s}) {
    SCOPED_TRACE(::testing::PrintToString(relative));
    auto read = read_regular_beneath(*folder, relative);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_error, EINVAL);
    EXPECT_FALSE(holds_bytes_beneath(*folder, relative, "outside"));
    EXPECT_FALSE(read_blocks_beneath(*folder, relative, 16, [](const struct stat&, std::string_view) { return true; }));
  }
  EXPECT_FALSE(folder->open_beneath("..\0"s));
  EXPECT_FALSE(folder->open_beneath("docs/..\0/.."s));
  EXPECT_FALSE(folder->open_beneath(".tarv\0"s));
  EXPECT_FALSE(folder->open_beneath("docs\n"s));
  EXPECT_FALSE(replace_beneath(*folder, "..\0"s, bytes_of("x"), "..\0"));
  EXPECT_FALSE(replace_beneath(*folder, "plain\0.md"s, bytes_of("x"), "plain"));
  EXPECT_FALSE(replace_beneath(*folder, "plain\x1b[2J.md"s, bytes_of("x"), "plain"));
  EXPECT_EQ(read_file(dir.path() / "secret.txt"), "outside");
  EXPECT_EQ(read_file(space / ".tarv" / "workspace.json"), "{}");
  EXPECT_FALSE(stdfs::exists(space / "plain"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(space), stdfs::directory_iterator()), 2);
}

// Makes openat2 answer ENOSYS while alive, as a kernel older than 5.6 or a seccomp filter
// does; the first path resolved finds that out.
struct Openat2AnswersEnosys {
  Openat2AnswersEnosys() { testing::answer_openat2_with_enosys(true); }
  ~Openat2AnswersEnosys() { testing::answer_openat2_with_enosys(false); }
};

TEST(FolderRead, APathWithAControlCharacterIsRefusedWithAndWithoutOpenat2) {
  for (const char* way : {"openat2", "walk", "ENOSYS"}) {
    SCOPED_TRACE(way);
    std::optional<WalkInsteadOfOpenat2> walk;
    std::optional<Openat2AnswersEnosys> enosys;
    if (way == std::string_view("walk")) walk.emplace();
    if (way == std::string_view("ENOSYS")) enosys.emplace();
    TempDir dir;
    expect_control_paths_refused(dir);
  }
}

// The walk that stands in for openat2 where the kernel answers ENOSYS refuses a way out at
// least as strictly as RESOLVE_BENEATH does: a ".." anywhere (even one that would stay
// inside), a link on the way or at the end.
TEST(FolderRead, AfterENOSYSTheWalkTakesOverAndRefusesEveryWayOut) {
  Openat2AnswersEnosys enosys;
  TempDir dir;
  const stdfs::path space = dir.path() / "space";
  write_file(dir.path() / "secret.txt", "outside");
  write_file(space / "docs" / "plain.md", "inside");
  stdfs::create_directory_symlink(dir.path(), space / "up");
  auto folder = Folder::open(space);
  ASSERT_TRUE(folder) << folder.error();
  auto plain = read_regular_beneath(*folder, "docs/plain.md");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "inside");
  EXPECT_FALSE(testing::openat2_in_use());
  for (const char* relative : {"../secret.txt", "docs/../../secret.txt", "docs/../plain.md", "up/secret.txt", ".."}) {
    SCOPED_TRACE(relative);
    auto read = read_regular_beneath(*folder, relative);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ReadFailure::NotRegular) << read.error().message();
  }
  EXPECT_FALSE(folder->open_beneath(".."));
  EXPECT_FALSE(folder->open_beneath("docs/../.."));
  EXPECT_FALSE(folder->open_beneath("up"));
}

// Reads beneath a held folder: a regular file is read whole, and holds exactly its own
// bytes; a link at the end or on the way, a way out, a folder or a named pipe is refused
// without being followed or waited on.
TEST(FolderRead, OnlyARegularFileBeneathTheFolderIsRead) {
  TempDir dir;
  expect_only_regular_files_read(dir);
}

// The walk that stands in for openat2 on older kernels refuses and reads the same.
TEST(FolderRead, TheWalkWithoutOpenat2RefusesAndReadsTheSame) {
  WalkInsteadOfOpenat2 walk;
  TempDir dir;
  expect_only_regular_files_read(dir);
  // A link to a folder inside the space is still a link: the walk does not pass it.
  auto folder = Folder::open(dir.path() / "space");
  ASSERT_TRUE(folder);
  stdfs::create_directory_symlink(dir.path() / "space" / "docs", dir.path() / "space" / "alias");
  auto through = read_regular_beneath(*folder, "alias/plain.md");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ReadFailure::NotRegular);
  EXPECT_FALSE(folder->open_beneath("alias"));
}

// The atomic replacement beneath a held folder keeps a private file private, leaves no
// temporary file behind, and refuses a link or a folder in the target's place; also when
// the caller believed the name missing and something stands there after all.
TEST(FolderReplace, ReplacesARegularFileOnlyAndKeepsItsBits) {
  for (const bool found_missing : {false, true}) {
    SCOPED_TRACE(found_missing ? "believed missing" : "looked at first");
    TempDir dir;
    const stdfs::path outside = dir.path() / "outside";
    write_file(outside / "target", "outside");
    write_file(dir.path() / "private", "old");
    ASSERT_EQ(::chmod((dir.path() / "private").c_str(), 0600), 0);
    stdfs::create_symlink(outside / "target", dir.path() / "link");
    stdfs::create_directories(dir.path() / "folder");
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);

    ASSERT_TRUE(replace_beneath(*folder, "private", bytes_of("new"), "private", found_missing));
    EXPECT_EQ(read_file(dir.path() / "private"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(replace_beneath(*folder, "fresh", bytes_of("first"), "fresh", found_missing));
    EXPECT_EQ(read_file(dir.path() / "fresh"), "first");

    auto link = replace_beneath(*folder, "link", bytes_of("x"), "a/link", found_missing);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "refusing `a/link`: `a/link` is a symbolic link; writes never follow links out of the space");
    EXPECT_FALSE(replace_beneath(*folder, "folder", bytes_of("x"), "folder", found_missing));
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "folder"));
    EXPECT_FALSE(replace_beneath(*folder, "../escape", bytes_of("x"), "../escape", found_missing));
    EXPECT_EQ(read_file(outside / "target"), "outside");
    for (const auto& entry : stdfs::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(kAtomicTempPrefix)) << entry.path();
  }
}

// A missing file is made whole before it has its name, by either way of writing it: an
// unnamed file linked in, or a temporary name renamed. Both give the bytes, the default
// bits (0666 less the umask), no temporary entry, and leave an existing file's bits alone.
TEST(FolderReplace, ANewFileIsTheSameByEitherWay) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file linked in" : "temporary name renamed");
    testing::use_unnamed_files(unnamed);
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    const std::string big(300000, 'b');
    struct Case {
      const char* name;
      std::string bytes;
    };
    const Case cases[] = {{"empty", ""}, {"small.crdt", "state"}, {"big.crdt", big}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(replace_beneath(*folder, c.name, bytes_of(c.bytes), c.name));
      EXPECT_EQ(read_file(dir.path() / c.name), c.bytes);
      struct stat st {};
      ASSERT_EQ(::lstat((dir.path() / c.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
    ASSERT_EQ(::chmod((dir.path() / "small.crdt").c_str(), 0600), 0);
    ASSERT_TRUE(replace_beneath(*folder, "small.crdt", bytes_of("again"), "small.crdt"));
    EXPECT_EQ(read_file(dir.path() / "small.crdt"), "again");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "small.crdt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::size_t entries = 0;
    for (const auto& entry : stdfs::directory_iterator(dir.path())) {
      ++entries;
      EXPECT_FALSE(entry.path().filename().string().starts_with(kAtomicTempPrefix)) << entry.path();
    }
    EXPECT_EQ(entries, 3u);
  }
  testing::use_unnamed_files(true);
}

}  // namespace
}  // namespace tarv::fs
