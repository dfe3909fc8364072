// Real processes, each one device's side of a space (tools/sync_node): edits travel along
// a chain of devices and never come back, and a device killed in the middle of a sync
// ends converged with nothing lost once it runs again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

// The data files of a space: relative path -> content (the `.tarv` folder left out).
std::map<std::string, std::string> files_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = test::read_file(it->path());
  }
  return out;
}

using Node = test::SyncNode;

TEST(SyncProcesses, AChainRelaysAnEditEndToEndAndNeverEchoesIt) {
  test::TempDir dir;
  Node a(dir.path() / "a"), b(dir.path() / "b"), c(dir.path() / "c");
  a.write("shared.md", "line one\n");
  // The file reaches B from A, then C from B, each through a handshake.
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  ASSERT_TRUE(eventually([&] { return b.read("shared.md") == "line one\n"; }));
  b.stop();
  ASSERT_NO_FATAL_FAILURE(c.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address, c.address}));
  ASSERT_TRUE(eventually([&] { return c.read("shared.md") == "line one\n"; }));
  std::this_thread::sleep_for(500ms);
  a.write("shared.md", "line one\nedited on a\n");
  EXPECT_TRUE(eventually([&] { return c.read("shared.md") == "line one\nedited on a\n"; }));
  std::this_thread::sleep_for(1000ms);
  a.stop();
  b.stop();
  c.stop();
  // A's session with B received nothing: B did not send A's own edit back.
  const std::string log = a.log_text();
  EXPECT_NE(log.find("stream_deltas_ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("deltas_recv=1"), std::string::npos) << log;
  EXPECT_EQ(a.read("shared.md"), "line one\nedited on a\n");
}

TEST(SyncProcesses, AKillNineMidSyncThenARestartEndsConvergedWithNothingLost) {
  test::TempDir dir;
  Node a(dir.path() / "a"), b(dir.path() / "b");
  const std::string filler(2 * 1024, 'x');
  for (int i = 0; i < 60; ++i) a.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".md", filler + std::to_string(i) + "\n");
  for (int i = 0; i < 5; ++i) b.write("own/b" + std::to_string(i) + ".md", "b's own " + std::to_string(i) + "\n");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  ASSERT_TRUE(eventually([&] { return files_of(b.space).size() >= 12; }));
  b.kill_now();
  const std::size_t at_kill = files_of(b.space).size();
  EXPECT_LT(at_kill, 65u) << "the sync was over before the kill";
  a.write("d0/f0.md", "edited while b was down\n");
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  const auto converged = [&] {
    auto fa = files_of(a.space), fb = files_of(b.space);
    return fa.size() == 65 && fa == fb;
  };
  EXPECT_TRUE(eventually(converged, 60000ms)) << "a has " << files_of(a.space).size() << ", b has "
                                              << files_of(b.space).size() << " (b had " << at_kill << " at the kill)";
  EXPECT_EQ(b.read("d0/f0.md"), "edited while b was down\n");
  EXPECT_EQ(a.read("own/b3.md"), "b's own 3\n");
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
