/*
 * Exercises path control for extensions in the order a request meets it: resolving the requested
 * path, checking it against the policy, and opening it without leaving a root. Separate tests
 * cover which arguments name files and how lock tables keep two runs off one path. The choice
 * between openat2 and the walk outlives a call, so the test that switches it must switch it back.
 */
#include "extensions/file_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "test_support/temp_dir.h"

namespace tarv::extensions {
namespace {

namespace stdfs = std::filesystem;
using file_access::resolve_requested_path;

TEST(FileAccess, ResolvingNormalisesThenWalksToTheNearestExistingAncestor) {
  test::TempDir tmp;
  // The temporary folder may itself lie behind a link; without canonical() the expected paths
  // would differ from the resolved ones.
  const stdfs::path root = stdfs::canonical(tmp.path());
  stdfs::create_directories(root / "real");
  stdfs::create_directory_symlink(root / "real", root / "alias");
  // For root/alias/new/file the nearest existing ancestor is alias, which resolves to real, and
  // the missing new/file is appended. A ".." at "/" stays at "/".
  struct Case {
    stdfs::path in, out;
  } cases[] = {
      {"/../..", "/"},
      {"/../etc/./hostname", "/etc/hostname"},
      {root / "none/a/../b", root / "none/b"},
      {root / "alias/new/file", root / "real/new/file"},
      {root / "alias/../x", root / "x"},  // lexical first: the entry beside the link
      {"relative/never/there", "relative/never/there"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_requested_path(c.in), c.out) << c.in;
}

TEST(FileAccess, RootsAllowThemselvesAndBelowOnlyByWholeComponents) {
  const ExtensionAccess policy{.base_directory = "/work",
                               .allowed_roots = {"/home/u/space"},
                               .request_files = {"/out/report.txt"}};
  // "../home/u/space/x" is joined to /work and normalises to /home/u/space/x, so it is allowed.
  // space2 shares only a string prefix with space, and a request file does not open its parent
  // /out.
  struct Case {
    const char* requested;
    bool allowed;
  } cases[] = {
      {"/home/u/space", true},   {"/home/u/space/a/b", true}, {"/home/u/space2/x", false},
      {"/home/u/spac", false},   {"/out/report.txt", true},   {"/out/report.txt.bak", false},
      {"/out", false},           {"../home/u/space/x", true}, {"/home/u/space/../space2/x", false},
  };
  for (const auto& c : cases) {
    auto got = wasm_runner::check_path_access(policy, c.requested);
    EXPECT_EQ(got.has_value(), c.allowed) << c.requested;
  }
  // The message shows the joined path before normalisation, though the decision is about /etc.
  auto refused = wasm_runner::check_path_access(policy, "x/../../etc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "this extension may not touch /work/x/../../etc: it is outside your spaces, the extension's own data "
            "folder and the files this request named");
}

// The walk that stands in for openat2 refuses what RESOLVE_BENEATH refuses: a ".." that
// climbs out of the folder a step starts at, and a NUL that the kernel would read as the
// end of the name ("..<NUL>" as ".."), so nothing above the root is opened or made.
TEST(FileAccess, OpeningBeneathTheRootLeavesItByNoWayWithOrWithoutOpenat2) {
  using namespace std::string_literals;
  test::TempDir dir;
  const stdfs::path root = dir.path() / "root";
  test::write_file(dir.path() / "secret.txt", "outside");
  test::write_file(root / "a" / "inside.txt", "inside");
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "walk");
    file_access::testing::use_openat2(openat2);
    // A legitimate open must succeed in both modes, or an implementation that refuses everything
    // would pass.
    const int inside = file_access::open_beneath(root, root / "a/inside.txt", O_RDONLY, false);
    EXPECT_GE(inside, 0);
    if (inside >= 0) ::close(inside);
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one and test a
    // different path.
    for (const stdfs::path& path : {root / "a/../../secret.txt", root / ("a/..\0/..\0/secret.txt"s),
                                    root / ("..\0/secret.txt"s), root / ("a/..\0/../made.txt"s)}) {
      SCOPED_TRACE(::testing::PrintToString(path.native()));
      // If a path did escape, O_TRUNC would empty secret.txt and O_CREAT would make made.txt,
      // which the checks after the loop look for.
      for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC}) {
        const int fd = file_access::open_beneath(root, path, flags, (flags & O_CREAT) != 0);
        EXPECT_LT(fd, 0);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  file_access::testing::use_openat2(true);
  EXPECT_EQ(test::read_file(dir.path() / "secret.txt"), "outside");
  EXPECT_FALSE(stdfs::exists(dir.path() / "made.txt"));
  EXPECT_FALSE(stdfs::exists(root / "made.txt"));
}

TEST(FileAccess, RequestFilesFromArguments) {
  // The empty argument is skipped and the others are taken whole. Only "--out=b.txt" also yields
  // the part after "=": "--flag=" has nothing there and "-y=z" has a single dash.
  const std::vector<std::string> args = {"", "a.txt", "--out=b.txt", "--flag=", "--x", "-y=z", "/abs"};
  const std::vector<stdfs::path> expected = {"/base/a.txt", "/base/--out=b.txt", "/base/b.txt", "/base/--flag=",
                                             "/base/--x",   "/base/-y=z",        "/abs"};
  EXPECT_EQ(wasm_runner::request_files(args, "/base"), expected);
}

TEST(FileAccess, LockFilesAreNamedByTheDigestOfThePath) {
  EXPECT_EQ(wasm_runner::lock_file_name("/tmp/x/notes.md"), "3ecec9673dd2bb87bb05d65c8fb5b0bc.lock");
}

TEST(FileAccess, LocksAreTakenOncePerRunAndExcludeOtherRuns) {
  test::TempDir tmp;
  const stdfs::path target = tmp.path() / "f";
  // Optional, so that the table can be destroyed while the test is still running.
  std::optional<RequestLocks> first;
  first.emplace(tmp.path() / "locks", std::chrono::milliseconds(100));
  ASSERT_TRUE(wasm_runner::lock_path_for_request(*first, target));
  ASSERT_TRUE(wasm_runner::lock_path_for_request(*first, target));  // held already
  {
    // A second table in this process stands for another run, so the lock must conflict between
    // tables and not merely between processes.
    RequestLocks second(tmp.path() / "locks", std::chrono::milliseconds(100));
    auto busy = wasm_runner::lock_path_for_request(second, target);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), target.string() + " is busy: another command is still changing it. Try again.");
    EXPECT_TRUE(wasm_runner::lock_path_for_request(second, tmp.path() / "other"));
  }
  {
    // The wait is far longer than the 50 ms before release, which leaves room for a slow machine.
    RequestLocks waiting(tmp.path() / "locks", std::chrono::milliseconds(5000));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first.reset();  // dropping the table releases its locks
    });
    EXPECT_TRUE(wasm_runner::lock_path_for_request(waiting, target));  // waits, then gets it
    // A joinable std::thread ends the program when destroyed, so the check before this is an
    // EXPECT, which cannot return early.
    release.join();
  }
  // The lock folder cannot be made: its place is a file.
  test::write_file(tmp.path() / "blocked", "");
  // The constructor reports nothing; the failure appears at the first lock.
  RequestLocks blocked(tmp.path() / "blocked" / "locks", std::chrono::milliseconds(100));
  auto failed = wasm_runner::lock_path_for_request(blocked, target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not make the lock folder: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tarv::extensions
