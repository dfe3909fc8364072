#include "extensions/file_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "test_support/temp_dir.h"

namespace tarv::extensions {
namespace {

namespace stdfs = std::filesystem;
using file_access::resolve_requested_path;

TEST(FileAccess, ResolvingNormalisesThenWalksToTheNearestExistingAncestor) {
  test::TempDir tmp;
  const stdfs::path root = stdfs::canonical(tmp.path());
  stdfs::create_directories(root / "real");
  stdfs::create_directory_symlink(root / "real", root / "alias");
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
  auto refused = wasm_runner::check_path_access(policy, "x/../../etc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "this extension may not touch /work/x/../../etc: it is outside your spaces, the extension's own data "
            "folder and the files this request named");
}

TEST(FileAccess, RequestFilesFromArguments) {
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
  std::optional<RequestLocks> first;
  first.emplace(tmp.path() / "locks", std::chrono::milliseconds(100));
  ASSERT_TRUE(wasm_runner::lock_path_for_request(*first, target));
  ASSERT_TRUE(wasm_runner::lock_path_for_request(*first, target));  // held already
  {
    RequestLocks second(tmp.path() / "locks", std::chrono::milliseconds(100));
    auto busy = wasm_runner::lock_path_for_request(second, target);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), target.string() + " is busy: another command is still changing it. Try again.");
    EXPECT_TRUE(wasm_runner::lock_path_for_request(second, tmp.path() / "other"));
  }
  {
    RequestLocks waiting(tmp.path() / "locks", std::chrono::milliseconds(5000));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first.reset();  // dropping the table releases its locks
    });
    EXPECT_TRUE(wasm_runner::lock_path_for_request(waiting, target));  // waits, then gets it
    release.join();
  }
  // The lock folder cannot be made: its place is a file.
  test::write_file(tmp.path() / "blocked", "");
  RequestLocks blocked(tmp.path() / "blocked" / "locks", std::chrono::milliseconds(100));
  auto failed = wasm_runner::lock_path_for_request(blocked, target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not make the lock folder: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tarv::extensions
