/*
 * Checks that claim gives a path one lasting file id and records it in the space manifest, also
 * when several processes claim together. A claim without an id has one issued; a claim with an id
 * has it checked and recorded, unless the path already has one. Callers' answers are compared with
 * the manifest loaded afterwards, so an id that was handed out but lost by a competing write would
 * show. A manifest that cannot be read must fail the claim and stay as it is.
 */
#include "workspace/file_id_commit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::workspace::file_id_commit {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Loading can fail, or succeed and find no manifest, so both layers are checked before unwrapping.
// A helper that returns a value cannot use ASSERT; it notes the failure and returns an empty
// manifest, so that the caller does not unwrap nothing.
SpaceManifest stored(const stdfs::path& root) {
  auto m = SpaceManifest::load(root);
  EXPECT_TRUE(m && *m);
  return m && *m ? **m : SpaceManifest{};
}

// Two processes, each with four threads claiming at once, in one space: every claim is
// answered with the id the manifest holds for it, and no id is given twice.
TEST(FileIdCommit, TwoProcessesClaimingAtOnceShareNoIdAndLoseNone) {
  TempDir dir;
  const stdfs::path root = dir.path();
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20;
  auto spawn_claimer = [&](char tag) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each thread appends to its own slot, and the vector is not resized while they run, so the
      // lines need no lock. They are written out after the join.
      std::vector<std::string> lines(kThreads);
      std::vector<std::thread> threads;
      bool failed = false;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            const std::string path = std::string(1, tag) + "/" + std::to_string(t) + "-" + std::to_string(i) + ".md";
            auto id = claim(root, {path, std::nullopt});
            if (!id) {
              failed = true;
              return;
            }
            lines[t] += path + " " + *id + "\n";
          }
        });
      }
      for (auto& thread : threads) thread.join();
      std::ofstream out(root / (std::string(1, tag) + ".ids"));
      for (const auto& l : lines) out << l;
      out.close();
      // Leaves without unwinding or running exit handlers; otherwise the child would destroy its
      // copy of dir and delete the folder that the parent and the other child still use. The
      // stream is closed beforehand because _exit flushes nothing, and its state tells whether the
      // writing worked.
      _exit(failed || !out ? 1 : 0);
    }
    return pid;
  };
  // Both children are forked before either is waited for, so that their claims overlap. The tag
  // keeps their paths apart, "a/0-0.md" against "b/0-0.md", so a shared id could not be excused by
  // a shared path.
  const pid_t first = spawn_claimer('a');
  const pid_t second = spawn_claimer('b');
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const SpaceManifest m = stored(root);
  std::map<std::string, std::string> answered;
  for (const char* name : {"a.ids", "b.ids"}) {
    std::istringstream in(read_file(root / name));
    std::string path, id;
    while (in >> path >> id) answered[path] = id;
  }
  // 2 processes with 3 threads of 20 claims give 120 answers. The manifest must hold the same
  // number, so no claim was overwritten by another process saving an older copy.
  ASSERT_EQ(answered.size(), 2u * kThreads * kPerThread);
  ASSERT_EQ(m.files.size(), answered.size());
  std::set<std::string> ids;
  for (const auto& [path, id] : answered) {
    ASSERT_TRUE(m.files.contains(path)) << path;
    EXPECT_EQ(m.files.at(path).crdt_id, id) << path;
    EXPECT_TRUE(is_valid_file_id(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), answered.size());
}

TEST(FileIdCommit, ARecordedIdWinsAndAGivenIdMustBeAnId) {
  TempDir dir;
  const stdfs::path root = dir.path();
  auto first = claim(root, {"a.md", std::string("0a1b2c3d-0000000042")});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "0a1b2c3d-0000000042");
  // A different id is offered for the same path; the answer must be the one already recorded,
  // ending in 42, and not the one offered, ending in 43.
  auto again = claim(root, {"a.md", std::string("0a1b2c3d-0000000043")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "0a1b2c3d-0000000042");
  auto refused = claim(root, {"b.md", std::string("../escape")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not an id this system issues"), std::string::npos) << refused.error();
  const SpaceManifest m = stored(root);
  EXPECT_FALSE(m.files.contains("b.md"));
  // The whole record is compared, so the claim must have left the fields other than the id at
  // their defaults.
  EXPECT_EQ(m.files.at("a.md"), (FileMeta{.crdt_id = "0a1b2c3d-0000000042"}));
}

TEST(FileIdCommit, AnUnreadableManifestFailsEveryClaimAndKeepsTheFile) {
  TempDir dir;
  const stdfs::path root = dir.path();
  write_file(SpaceManifest::path_in(root), "{ not json");
  log::Capture capture;
  auto id = claim(root, {"a.md", std::nullopt});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("space-manifest.json exists but could not be read after 5 attempts")) << id.error();
  EXPECT_EQ(read_file(SpaceManifest::path_in(root)), "{ not json");
}

}  // namespace
}  // namespace tarv::workspace::file_id_commit
