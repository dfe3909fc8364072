// Two sync managers as real processes in two network namespaces joined by a veth pair
// (192.0.2.1 and 192.0.2.2), each bound to every interface with mDNS as its only way to
// find peers: no address is given to either. They discover each other, pair by PIN over
// the addresses mDNS announced, and the space reaches the device that had none.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/mdns/netns.h"
#include "sync/manager/node_process.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::testing {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_file(const std::filesystem::path& p, const std::string& content, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(p) && read_all(p) == content) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string id_of(NodeProcess& node) {
  auto ready = node.wait_for("ready ", "", 30s);
  if (!ready) return {};
  std::istringstream in(*ready);
  std::string word, id;
  in >> word >> id;
  return id;
}

TEST(SyncNodesOverMdns, FindEachOtherWithoutAnAddressAndPair) {
  if (auto why = test::netns_unavailable()) GTEST_SKIP() << *why;
  test::Network net;
  const std::string ns_a = net.add_namespace();
  const std::string ns_b = net.add_namespace();
  net.link(ns_a, "192.0.2.1", ns_b, "192.0.2.2");

  test::TempDir dir;
  const auto data_a = dir.path() / "data-a", data_b = dir.path() / "data-b";
  const auto space_a = dir.path() / "space-a", space_b = dir.path() / "space-b";
  std::filesystem::create_directories(space_a / ".tarv");
  std::filesystem::create_directories(data_a);
  std::filesystem::create_directories(data_b);
  WorkspaceConfig config;
  config.id = "space-mdns-1";
  config.name = "Over mDNS";
  ASSERT_TRUE(config.save(space_a));
  test::write_file(space_a / "notes.md", "found by mDNS\n");

  const std::vector<std::string> common = {"--discovery", "mdns", "--bind", "0.0.0.0", "--settle-ms", "100"};
  std::vector<std::string> args_a = {"--data", data_a.string(), "--space", space_a.string()};
  std::vector<std::string> args_b = {"--data", data_b.string()};
  args_a.insert(args_a.end(), common.begin(), common.end());
  args_b.insert(args_b.end(), common.begin(), common.end());
  NodeProcess a(args_a, {"ip", "netns", "exec", ns_a});
  NodeProcess b(args_b, {"ip", "netns", "exec", ns_b});
  const std::string id_a = id_of(a), id_b = id_of(b);
  ASSERT_FALSE(id_a.empty()) << a.transcript();
  ASSERT_FALSE(id_b.empty()) << b.transcript();

  // Heard over the veth link alone: neither node was told where the other is.
  ASSERT_TRUE(a.wait_for("event sync-peer-discovered", id_b, 20s)) << a.transcript();
  ASSERT_TRUE(b.wait_for("event sync-peer-discovered", id_a, 20s)) << b.transcript();
  EXPECT_FALSE(a.seen("event sync-peer-discovered", id_a)) << "a node never discovers itself";

  a.send("connect " + id_b);
  ASSERT_TRUE(a.wait_for("event sync-pin-verify", id_b)) << a.transcript();
  ASSERT_TRUE(b.wait_for("event sync-pin-verify", id_a)) << b.transcript();
  a.send("pin " + id_b + " yes");
  b.send("pin " + id_a + " yes");
  ASSERT_TRUE(a.wait_for("connected " + id_b)) << a.transcript();
  ASSERT_TRUE(b.wait_for("event sync-space-offer", "space-mdns-1")) << b.transcript();
  b.send("offer " + id_a + " yes " + space_b.string());
  EXPECT_TRUE(wait_file(space_b / "notes.md", "found by mDNS\n", 20s)) << a.transcript() << "----\n" << b.transcript();
  EXPECT_NE(read_all(data_a / "trusted-peers.json").find(id_b), std::string::npos);
  EXPECT_NE(read_all(data_b / "trusted-peers.json").find(id_a), std::string::npos);

  a.send("stop");
  EXPECT_TRUE(a.wait_for("ok Sync stopped.")) << a.transcript();
  EXPECT_EQ(a.finish(15s), 0);
  EXPECT_EQ(b.finish(15s), 0);
}

}  // namespace
}  // namespace tarv::sync::manager::testing
