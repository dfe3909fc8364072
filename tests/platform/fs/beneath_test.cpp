/*
 * Runs join_beneath against real folders, links and a pipe in a temporary directory, and checks
 * which relative paths it joins to a root and which it refuses. Most tests share a fixture that
 * builds the same small tree and then add what they need to it. A refusal is judged by its kind or
 * its text and, where a path could have created or changed something, by looking at the disk
 * afterwards, inside the root and beside it. One test hands the joined path on to atomic_write, to
 * show how the two work together when the last component is a link.
 */
#include "platform/fs/beneath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/fs/atomic.h"
#include "test_support/temp_dir.h"

namespace tarv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A space with a folder link that leads out of it, the way a user might keep one.
class SpaceWithOutsideLink : public ::testing::Test {
 protected:
  // GoogleTest runs this on a new fixture object for each test, so nothing one test adds to its
  // tree reaches another. It leaves exactly two entries in the space, `docs` and `escape`; the
  // control character test counts on that number.
  void SetUp() override {
    stdfs::create_directories(space() / "docs");
    stdfs::create_directories(outside());
    write_file(outside() / "passwd", "outside content");
    stdfs::create_directory_symlink(outside(), space() / "escape");
  }
  // The two folders are siblings under one base, so `../outside/passwd` seen from the space names
  // a file that exists, and its refusal cannot come from a missing file.
  stdfs::path space() const { return base_.path() / "space"; }
  stdfs::path outside() const { return base_.path() / "outside"; }
  TempDir base_;
};

TEST_F(SpaceWithOutsideLink, RefusesASymbolicLinkThatLeadsOutOfTheSpace) {
  // Creating parents is the riskier setting: if the link were followed, `escape/new/file.txt`
  // would make `new` in the outside folder, which is looked for after the loop.
  for (bool create : {false, true}) {
    auto joined = join_beneath(space(), "escape/passwd", {.create_parents = create});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), ErrorKind::Link);
    EXPECT_NE(joined.error().text().find("`escape` is a symbolic link"), std::string::npos) << joined.error().text();
    auto deeper = join_beneath(space(), "escape/new/file.txt", {.create_parents = create});
    ASSERT_FALSE(deeper);
  }
  EXPECT_FALSE(stdfs::exists(outside() / "new"));
  EXPECT_EQ(read_file(outside() / "passwd"), "outside content");
}

TEST_F(SpaceWithOutsideLink, FollowsNoLinkEvenOneThatStaysInside) {
  stdfs::create_directory_symlink(space() / "docs", space() / "alias");
  // The link's destination is `docs`, inside the space, so the refusal rests on its being a link
  // and not on where it leads.
  EXPECT_FALSE(join_beneath(space(), "alias/a.txt"));
  EXPECT_FALSE(join_beneath(space(), "docs/../escape/passwd"));
}

TEST_F(SpaceWithOutsideLink, JoinsRealFoldersAndMakesMissingOnesOnlyWhenAsked) {
  auto plain = join_beneath(space(), "docs/a.txt");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, space() / "docs/a.txt");
  // A `.` component and a doubled slash are accepted, and `a.txt` need not exist for the join to
  // succeed.
  EXPECT_TRUE(join_beneath(space(), "./docs//a.txt"));
  EXPECT_TRUE(join_beneath(space(), "top.txt"));

  auto missing = join_beneath(space(), "new/sub/a.txt");
  ASSERT_FALSE(missing);
  // A refused join without create_parents must leave nothing behind, not even the first missing
  // folder.
  EXPECT_FALSE(stdfs::exists(space() / "new"));
  auto made = join_beneath(space(), "new/sub/a.txt", {.create_parents = true});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(stdfs::is_directory(space() / "new/sub"));
}

TEST_F(SpaceWithOutsideLink, RefusesTextualEscapesAndFilesUsedAsFolders) {
  write_file(space() / "docs/file.txt", "x");
  struct Case {
    const char* relative;
    ErrorKind kind;
    const char* says;
  };
  // create_parents is on for all of these, so a missing folder is not what stops them.
  // `docs/../../outside/passwd` would go into `docs`, back to the space, up to the base and down
  // into the outside folder.
  const Case cases[] = {
      {"/etc/passwd", ErrorKind::Absolute, "absolute"},
      {"../outside/passwd", ErrorKind::ParentDir, "`..`"},
      {"docs/../../outside/passwd", ErrorKind::ParentDir, "`..`"},
      {"", ErrorKind::NoFile, "names no file"},
      {"./", ErrorKind::NoFile, "names no file"},
      {"docs/file.txt/child", ErrorKind::NotFolder, "is not a folder"},
  };
  for (const auto& c : cases) {
    auto joined = join_beneath(space(), c.relative, {.create_parents = true});
    ASSERT_FALSE(joined) << c.relative;
    EXPECT_EQ(joined.error().kind(), c.kind) << c.relative;
    EXPECT_NE(joined.error().text().find(c.says), std::string::npos) << c.relative << ": " << joined.error().text();
  }
}

// The last component is left to the writer: replacing by rename swaps the link itself
// and never writes through it.
TEST_F(SpaceWithOutsideLink, ALinkAsTheLastComponentIsReplacedNotFollowed) {
  stdfs::create_symlink(outside() / "passwd", space() / "docs/leaf");
  // With file_leaf left off, a link as the last component does not stop the join; the next test
  // asks for a file leaf and the same path is refused.
  auto joined = join_beneath(space(), "docs/leaf");
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(atomic_write(*joined, "peer bytes"));
  EXPECT_EQ(read_file(outside() / "passwd"), "outside content");
  // Reading through a link would also give the file's bytes, so this check is what shows that
  // `leaf` itself became a file.
  EXPECT_FALSE(stdfs::is_symlink(space() / "docs/leaf"));
  EXPECT_EQ(read_file(space() / "docs/leaf"), "peer bytes");
}

// Asked for a file leaf, the join refuses whatever a write would not replace as a file.
TEST_F(SpaceWithOutsideLink, AFileLeafMustBeMissingOrARegularFile) {
  write_file(space() / "docs/plain.txt", "x");
  stdfs::create_symlink(outside() / "passwd", space() / "docs/leaf");
  stdfs::create_directories(space() / "docs/folder");
  struct Case {
    const char* relative;
    const char* says;  // empty: the join succeeds
  };
  // In the last case the walk stops at the folder link `escape`, so the text names that component
  // and not the leaf.
  const Case cases[] = {
      {"docs/plain.txt", ""},
      {"docs/missing.txt", ""},
      {"docs/leaf", "`docs/leaf` is a symbolic link; writes never follow links out of the space"},
      {"docs/folder", "`docs/folder` is a folder, not a file"},
      {"escape/passwd", "`escape` is a symbolic link"},
  };
  for (const auto& c : cases) {
    auto joined = join_beneath(space(), c.relative, {.file_leaf = true});
    if (std::string_view(c.says).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful join.
      EXPECT_TRUE(joined) << c.relative << ": " << joined.error().text();
    } else {
      ASSERT_FALSE(joined) << c.relative;
      EXPECT_NE(joined.error().text().find(c.says), std::string::npos) << c.relative << ": " << joined.error().text();
    }
  }
}

// A NUL ends the name at every system call: "..<NUL>" would be ".." to the kernel, and
// ".tarv<NUL>" `.tarv`, though no component equals either.
TEST_F(SpaceWithOutsideLink, RefusesANulByteAnywhereWithoutTouchingTheDisk) {
  using namespace std::string_literals;
  stdfs::create_directories(space() / "sub");
  // The `s` suffix keeps the bytes after each NUL, where a plain C string would end at the first.
  // Cut at its NULs, the second path would go from `sub` to the space, then to the base, and make
  // `made` there; that is why `sub` exists and why the base is checked below.
  for (const std::string& relative : {"..\0/made/x.txt"s, "sub/..\0/..\0/made/x.txt"s, "docs/a\0b"s, "\0"s}) {
    for (bool create : {false, true}) {
      auto joined = join_beneath(space(), relative, {.create_parents = create, .file_leaf = true});
      ASSERT_FALSE(joined) << ::testing::PrintToString(relative);
      EXPECT_EQ(joined.error().kind(), ErrorKind::NulByte);
      EXPECT_NE(joined.error().text().find("NUL"), std::string::npos) << joined.error().text();
    }
  }
  EXPECT_FALSE(stdfs::exists(base_.path() / "made"));
  EXPECT_FALSE(stdfs::exists(space() / "made"));
}

// The other control characters are in no name this system shares: a peer's name with
// terminal escapes or a line break is never made on the disk, nor a folder on the way.
TEST_F(SpaceWithOutsideLink, RefusesOtherControlCharactersWithoutTouchingTheDisk) {
  using namespace std::string_literals;
  for (const std::string& relative : {"\x1b]0;x\x07/a.txt"s, "made\x1b[2J/x.txt"s, "made/line\n[SYNC] x.txt"s,
                                      "made/tab\t.md"s, "made\x7f/x.txt"s, "made/x\r"s}) {
    for (bool create : {false, true}) {
      auto joined = join_beneath(space(), relative, {.create_parents = create, .file_leaf = true});
      ASSERT_FALSE(joined) << ::testing::PrintToString(relative);
      EXPECT_NE(joined.error().text().find("control character 0x"), std::string::npos) << joined.error().text();
    }
  }
  // Counting entries catches a folder made under any name, including one with control characters
  // in it. The two are `docs` and `escape` from SetUp.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(space()), stdfs::directory_iterator()), 2);
}

// Callers decide on the kind and show the text: each kind, met on the disk, says its own
// words in full, and keeps the operating system's error number where one was met.
TEST_F(SpaceWithOutsideLink, EachRefusalHasItsKindAndItsWords) {
  write_file(space() / "docs/file.txt", "x");
  stdfs::create_directories(space() / "docs/folder");
  // Nothing writes to this pipe, so a join that opened it for reading in blocking mode would hang
  // here.
  ASSERT_EQ(::mkfifo((space() / "docs/pipe").c_str(), 0600), 0);
  struct Case {
    std::string relative;
    BeneathOptions options;
    ErrorKind kind;
    std::string text;
  };
  const std::string link_words = "is a symbolic link; writes never follow links out of the space";
  // The explicit length 3 carries the NUL into the string. `a/../b` is refused for its `..`
  // although `a` does not exist, so that check does not depend on the disk. Where a component is
  // at fault, the text gives the whole path first and then the part up to that component.
  const Case cases[] = {
      {"/x", {}, ErrorKind::Absolute, "refusing `/x`: an absolute path is not beneath the space"},
      {std::string("a\0b", 3), {}, ErrorKind::NulByte, "refusing a path with a NUL byte in it: no file name holds one"},
      {".", {}, ErrorKind::NoFile, "refusing `.`: it names no file"},
      {"a/../b", {}, ErrorKind::ParentDir, "refusing `a/../b`: a `..` component leaves the space"},
      {"escape/x/y", {}, ErrorKind::Link, "refusing `escape/x/y`: `escape` " + link_words},
      {"docs/file.txt/y", {}, ErrorKind::NotFolder, "refusing `docs/file.txt/y`: `docs/file.txt` is not a folder"},
      {"docs/folder", {.file_leaf = true}, ErrorKind::IsFolder,
       "refusing `docs/folder`: `docs/folder` is a folder, not a file"},
      {"docs/pipe", {.file_leaf = true}, ErrorKind::NotRegular,
       "refusing `docs/pipe`: `docs/pipe` is not a regular file"},
      {"docs/none/y", {}, ErrorKind::CannotOpen,
       "refusing `docs/none/y`: `docs/none` cannot be opened: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto joined = join_beneath(space(), c.relative, c.options);
    ASSERT_FALSE(joined) << ::testing::PrintToString(c.relative);
    EXPECT_EQ(joined.error().kind(), c.kind) << c.text;
    EXPECT_EQ(joined.error().text(), c.text);
    // True just for a link or a file standing where a folder is needed; a wrong kind of leaf or a
    // missing folder gives false.
    EXPECT_EQ(joined.error().blocked_on_disk(), c.kind == ErrorKind::Link || c.kind == ErrorKind::NotFolder);
  }
  auto missing = join_beneath(space(), "docs/none/y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  // A root that cannot be opened has its own kind, and its text names the root instead of the
  // relative path.
  auto no_root = join_beneath(base_.path() / "nowhere", "x");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().kind(), ErrorKind::RootUnopenable);
  EXPECT_EQ(no_root.error().text(),
            "cannot open the space folder " + (base_.path() / "nowhere").string() + ": No such file or directory");
}

// The refusal of links covers the components of the relative path; the root is opened through its
// link.
TEST(JoinBeneath, TheRootItselfMayBeReachedThroughALink) {
  TempDir base;
  stdfs::create_directories(base.path() / "real/sub");
  stdfs::create_directory_symlink(base.path() / "real", base.path() / "root-link");
  EXPECT_TRUE(join_beneath(base.path() / "root-link", "sub/x.txt"));
}

}  // namespace
}  // namespace tarv::fs
