// Two sync managers as real processes on 127.0.0.1, each with its own data directory,
// driven through tools/manager_node: they pair by PIN, the space reaches the device that had
// none, a restarted side is redialled on the (shortened) back-off, and both stop cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"
#include "sync/manager/node_process.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFastRedial = {"--pass-ms", "200", "--backoff-ms", "200", "--backoff-cap-ms", "800",
                                              "--dial-ms", "1000", "--settle-ms", "100"};

std::vector<std::string> args_for(const std::filesystem::path& data, const std::optional<std::filesystem::path>& space) {
  std::vector<std::string> a = {"--data", data.string()};
  if (space) {
    a.push_back("--space");
    a.push_back(space->string());
  }
  a.insert(a.end(), kFastRedial.begin(), kFastRedial.end());
  return a;
}

TEST(SyncNodes, PairSyncRestartReconnectAndStop) {
  test::TempDir dir;
  const auto data_a = dir.path() / "data-a", data_b = dir.path() / "data-b";
  const auto space_a = dir.path() / "space-a", space_b = dir.path() / "space-b";
  std::filesystem::create_directories(space_a / ".tarv");
  std::filesystem::create_directories(data_a);
  std::filesystem::create_directories(data_b);
  workspace::WorkspaceConfig config;
  config.id = "space-nodes-1";
  config.name = "Nodes";
  ASSERT_TRUE(config.save(space_a));
  test::write_file(space_a / "notes.md", "hello from a\n");

  Node a = launch(args_for(data_a, space_a));
  Node b = launch(args_for(data_b, std::nullopt));
  ASSERT_FALSE(a.id.empty());
  ASSERT_FALSE(b.id.empty());
  introduce(a, b);
  introduce(b, a);
  ASSERT_TRUE(a.proc->wait_for("event sync-peer-discovered", b.id)) << a.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for("event sync-peer-discovered", a.id)) << b.proc->transcript();

  a.proc->send("connect " + b.id);
  ASSERT_TRUE(a.proc->wait_for("event sync-pin-verify", b.id)) << a.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for("event sync-pin-verify", a.id)) << b.proc->transcript();
  a.proc->send("pin " + b.id + " yes");
  b.proc->send("pin " + a.id + " yes");
  ASSERT_TRUE(b.proc->wait_for("event sync-space-offer", "space-nodes-1")) << b.proc->transcript();
  b.proc->send("offer " + a.id + " yes " + space_b.string());
  ASSERT_TRUE(wait_file(space_b / "notes.md", "hello from a\n", 20s))
      << a.proc->transcript() << "----\n" << b.proc->transcript();
  EXPECT_TRUE(read_all(data_a / "trusted-peers.json").find(b.id) != std::string::npos);
  EXPECT_TRUE(read_all(data_b / "trusted-peers.json").find(a.id) != std::string::npos);

  // A restarts on a new port; B, whose session ended, redials it on the back-off.
  const std::size_t b_mark = b.proc->line_count();
  EXPECT_EQ(a.proc->finish(15s), 0);
  ASSERT_TRUE(b.proc->wait_for("event sync-peer-disconnected", a.id, 15s, b_mark)) << b.proc->transcript();
  Node a2 = launch(args_for(data_a, space_a));
  ASSERT_EQ(a2.id, a.id) << "the endpoint key is kept in the data directory";
  const std::size_t b_mark2 = b.proc->line_count();
  introduce(b, a2);
  introduce(a2, b);
  ASSERT_TRUE(b.proc->wait_for("event sync-peer-connected", a.id, 20s, b_mark2)) << b.proc->transcript();
  // No PIN this time: the pairing survived the restart on both sides.
  EXPECT_FALSE(a2.proc->seen("event sync-pin-verify", b.id));
  EXPECT_FALSE(b.proc->seen("event sync-pin-verify", a.id, b_mark2));

  a2.proc->send("stop");
  ASSERT_TRUE(a2.proc->wait_for("ok Sync stopped.")) << a2.proc->transcript();
  a2.proc->send("stop");
  EXPECT_TRUE(a2.proc->wait_for("err No active sync session")) << a2.proc->transcript();
  EXPECT_EQ(a2.proc->finish(15s), 0);
  EXPECT_EQ(b.proc->finish(15s), 0);
}

}  // namespace
}  // namespace tarv::sync::manager::testing
