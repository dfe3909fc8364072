/*
 * Tests the gate that a relative path passes before it is joined to a space's root. Classification
 * looks at the text alone and yields either a refusal or nothing. join_checked adds the root to an
 * accepted path, and join_for_write also looks at the disk for links. Its error therefore has two
 * sources, a textual refusal or an on-disk error, and the tests check which one is set.
 */
#include "paths/path_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "test_support/temp_dir.h"

namespace tarv::paths {
namespace {

namespace stdfs = std::filesystem;

// Slash and backslash both separate components here, and the first offending component decides:
// "a/../.tarv" is ParentDir, ".tarv/../a" is OwnFolder. A drive is one letter and a colon at the
// start, so "1:x" and "ab:c" pass. Two leading separators of either kind mean UNC, one means
// absolute. The own-folder match ignores case and trailing dots and spaces, whereas ".. " with a
// trailing space is not taken for a parent step.
TEST(PathGuard, ClassifiesEveryHostileFormAndAcceptsTheNearMisses) {
  struct Case {
    std::string path;
    // No value means the path is accepted.
    std::optional<PathRefusal> expected;
  };
  const Case cases[] = {
      {"", PathRefusal::EmptyPath},
      {"/", PathRefusal::Absolute},
      {"/etc/passwd", PathRefusal::Absolute},
      {"\\etc", PathRefusal::Absolute},
      {"C:x", PathRefusal::DriveOrUnc},
      {"c:/x", PathRefusal::DriveOrUnc},
      {"C:", PathRefusal::DriveOrUnc},
      {"\\\\server\\share", PathRefusal::DriveOrUnc},
      {"//server/share", PathRefusal::DriveOrUnc},
      {"/\\mixed", PathRefusal::DriveOrUnc},
      {"1:x", std::nullopt},
      {"ab:c", std::nullopt},
      {"a/../b", PathRefusal::ParentDir},
      {"..", PathRefusal::ParentDir},
      {"a/..", PathRefusal::ParentDir},
      {"a\\..\\b", PathRefusal::ParentDir},
      {"...", std::nullopt},
      {"a/...", std::nullopt},
      {".. ", std::nullopt},
      {".", PathRefusal::NoFile},
      {"./", PathRefusal::NoFile},
      {"./.", PathRefusal::NoFile},
      {"././", PathRefusal::NoFile},
      {".tarv", PathRefusal::OwnFolder},
      {".TARV", PathRefusal::OwnFolder},
      {"a/.Tarv/b", PathRefusal::OwnFolder},
      {".tarv.", PathRefusal::OwnFolder},
      {".tarv. .", PathRefusal::OwnFolder},
      {"x\\.tarv\\y", PathRefusal::OwnFolder},
      {".tarvignore", std::nullopt},
      {"tarv", std::nullopt},
      {".tarv2", std::nullopt},
      {"a/../.tarv", PathRefusal::ParentDir},
      {".tarv/../a", PathRefusal::OwnFolder},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/", std::nullopt},
      {"dir\\file.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_guard::classify(c.path), c.expected) << "'" << c.path << "'";
}

// A control character anywhere refuses the path, first after emptiness: with a NUL the
// text differs from `.tarv` or `..` while every system call reads it as exactly that.
TEST(PathGuard, RefusesControlCharactersBeforeAnyOtherTest) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL; a plain literal would be cut there when
  // converted to a string.
  const std::string refused[] = {
      ".tarv\0"s, "..\0"s, "..\0/x"s, "a/..\0/x"s, "a/\0b"s, "\0"s, "/\0etc"s, "C:\0"s,
      "tab\there", "line\nbreak", "bell\a", "a/\x1b]0;title\a", "\x1b[2J", "del\x7f", "\x1f",
  };
  for (const auto& path : refused)
    EXPECT_EQ(path_guard::classify(path), PathRefusal::ControlCharacter) << testing::PrintToString(path);
  // What honest names hold stays accepted: spaces, punctuation, and any character beyond ASCII.
  for (const char* path : {"my notes/draft (2).md", "caf\xc3\xa9/\xe2\x80\x8bz.txt", "\xc2\x9b\xc2\x80", "~$x#%&'"})
    EXPECT_EQ(path_guard::classify(path), std::nullopt) << testing::PrintToString(path);
  const stdfs::path root = "/spaces/s";
  EXPECT_EQ(path_guard::join_checked(root, "..\0/x"s).error(), PathRefusal::ControlCharacter);
  // Without the NUL this would be OwnFolder; the control character is reported because it is
  // tested earlier.
  auto written = path_guard::join_for_write(root, ".tarv\0/workspace.json"s, true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().textual(), PathRefusal::ControlCharacter);
  EXPECT_EQ(written.error().text(), "control character in the path");
}

TEST(PathGuard, DisplayTextsAreFixed) {
  const std::pair<PathRefusal, const char*> texts[] = {
      {PathRefusal::EmptyPath, "empty path"},
      {PathRefusal::ParentDir, "parent-directory (`..`) component"},
      {PathRefusal::Absolute, "absolute path"},
      {PathRefusal::DriveOrUnc, "drive or UNC prefix"},
      {PathRefusal::NoFile, "path names no file"},
      {PathRefusal::OwnFolder, "Tarv's own `.tarv` folder"},
      {PathRefusal::ControlCharacter, "control character in the path"},
  };
  // The stream operator must print the same text as display_text, since messages may be built
  // either way.
  for (const auto& [refusal, text] : texts) {
    EXPECT_EQ(display_text(refusal), text);
    std::ostringstream shown;
    shown << refusal;
    EXPECT_EQ(shown.str(), text);
  }
}

TEST(PathGuard, JoinCheckedJoinsAcceptedPathsAsGiven) {
  const stdfs::path root = "/spaces/s";
  // The path is not normalised. Path equality compares element by element, so a dropped "." or a
  // lost trailing slash would fail these checks.
  EXPECT_EQ(*path_guard::join_checked(root, "a//b"), stdfs::path("/spaces/s/a//b"));
  EXPECT_EQ(*path_guard::join_checked(root, "a/./b"), stdfs::path("/spaces/s/a/./b"));
  EXPECT_EQ(*path_guard::join_checked(root, "a/"), stdfs::path("/spaces/s/a/"));
  // On Linux the backslash is part of the name: one file directly under the root.
  auto backslashed = path_guard::join_checked(root, "dir\\file.txt");
  ASSERT_TRUE(backslashed);
  // The root as parent shows that the backslash did not create a folder level, although
  // classification treats it as a separator.
  EXPECT_EQ(backslashed->parent_path(), root);
  EXPECT_EQ(backslashed->filename(), "dir\\file.txt");
  EXPECT_EQ(path_guard::join_checked(root, "../x").error(), PathRefusal::ParentDir);
}

TEST(PathGuard, JoinForWriteAddsTheOnDiskCheck) {
  test::TempDir base;
  const auto space = base.path() / "space";
  stdfs::create_directories(space);
  // The link's target really exists, so a write through it would succeed and land outside the
  // space.
  stdfs::create_directories(base.path() / "outside");
  stdfs::create_directory_symlink(base.path() / "outside", space / "link");

  auto refused = path_guard::join_for_write(space, ".tarv/space-manifest.json", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().textual(), PathRefusal::OwnFolder);
  EXPECT_FALSE(refused.error().blocked_on_disk());
  EXPECT_EQ(refused.error().text(), "Tarv's own `.tarv` folder");
  // The text of this path is harmless; only the disk shows that its first component is a link.
  // Hence textual() is empty and on_disk() is set.
  auto through_link = path_guard::join_for_write(space, "link/x.txt", true);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().textual(), std::nullopt);
  ASSERT_NE(through_link.error().on_disk(), nullptr);
  EXPECT_EQ(through_link.error().on_disk()->kind(), fs::ErrorKind::Link);
  EXPECT_TRUE(through_link.error().blocked_on_disk());
  EXPECT_EQ(through_link.error().text(),
            "refusing `link/x.txt`: `link` is a symbolic link; writes never follow links out of the space");
  auto fine = path_guard::join_for_write(space, "notes/today.md", true);
  ASSERT_TRUE(fine) << fine.error().text();
  // The test never made this folder, so join_for_write created the missing parent itself.
  EXPECT_TRUE(stdfs::is_directory(space / "notes"));
}

}  // namespace
}  // namespace tarv::paths
