// Real processes, each one device's side of a space (tools/sync_node): edits travel along
// a chain of devices and never come back, and a device killed in the middle of a sync
// ends converged with nothing lost once it runs again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/manager/file_sync/space_files.h"
#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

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
  // Enough files that the receiver settles them in more than one round, so that the kill
  // lands in the middle of one: some of its files written, their ids not yet recorded.
  constexpr std::size_t kFiles = 300;
  for (std::size_t i = 0; i < kFiles; ++i)
    a.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".md", filler + std::to_string(i) + "\n");
  for (int i = 0; i < 5; ++i) b.write("own/b" + std::to_string(i) + ".md", "b's own " + std::to_string(i) + "\n");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  // Counted without reading the files, so that the kill comes soon after the twelfth.
  bool enough = false;
  for (auto waited = 0ms; !enough && waited < 30000ms; waited += 2ms) {
    enough = count_files(b.space) >= 12;
    if (!enough) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(enough);
  b.kill_now();
  const std::size_t at_kill = files_of(b.space).size();
  EXPECT_LT(at_kill, kFiles + 5) << "the sync was over before the kill";
  a.write("d0/f0.md", "edited while b was down\n");
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  const auto converged = [&] {
    auto fa = files_of(a.space), fb = files_of(b.space);
    return fa.size() == kFiles + 5 && fa == fb;
  };
  EXPECT_TRUE(eventually(converged, 60000ms)) << "a has " << files_of(a.space).size() << ", b has "
                                              << files_of(b.space).size() << " (b had " << at_kill << " at the kill)";
  EXPECT_EQ(b.read("d0/f0.md"), "edited while b was down\n");
  EXPECT_EQ(a.read("own/b3.md"), "b's own 3\n");
  a.stop();
  b.stop();
}

// The receiver dies right after writing some files of a round, before their ids are
// recorded. After a restart the files carry the peer's ids, and an edit the peer made
// meanwhile merges into them as an edit of the same history: no conflict copy, the
// edited text on both sides, one id per file.
TEST(SyncProcesses, AReceiverThatDiesMidRoundKeepsThePeersIdsAndHistories) {
  test::TempDir dir;
  Node a(dir.path() / "a"), b(dir.path() / "b");
  constexpr std::size_t kFiles = 40;
  const auto body = [](std::size_t i, std::string_view middle) {
    return "first line of " + std::to_string(i) + "\n" + std::string(middle) + "\nlast line\n";
  };
  for (std::size_t i = 0; i < kFiles; ++i) a.write("r/f" + std::to_string(i) + ".md", body(i, "middle line"));
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}, {"--exit-after-received", "10"}));
  ASSERT_EQ(b.wait_exit(60000ms), std::optional<int>(137)) << "b did not die in the middle of its first round";
  const auto at_death = files_of(b.space);
  ASSERT_GE(at_death.size(), 10u);
  ASSERT_LT(at_death.size(), kFiles);
  // One of the files b wrote before dying is edited in the middle on a.
  const std::string edited = at_death.begin()->first;
  const std::size_t n = std::stoul(edited.substr(edited.find('f') + 1));
  a.write(edited, body(n, "middle line, edited on a"));
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  const auto converged = [&] {
    auto fa = files_of(a.space), fb = files_of(b.space);
    return fa.size() == kFiles && fa == fb;
  };
  EXPECT_TRUE(eventually(converged, 60000ms)) << "a has " << files_of(a.space).size() << ", b has "
                                              << files_of(b.space).size();
  EXPECT_EQ(b.read(edited), body(n, "middle line, edited on a"));
  EXPECT_EQ(a.read(edited), body(n, "middle line, edited on a"));
  // Every file has one id, the same on both devices, and no id names two files.
  EXPECT_TRUE(eventually([&] { return ids_of(a.space) == ids_of(b.space); }));
  const auto ids = ids_of(b.space);
  std::set<std::string> distinct;
  for (const auto& [path, id] : ids) {
    EXPECT_FALSE(id.empty()) << path;
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(ids.size(), kFiles);
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
