// Two sync managers as real processes in two network namespaces joined by a veth pair
// (192.0.2.1 and 192.0.2.2), each bound to every interface with mDNS as its only way to
// find peers: no address is given to either. They discover each other, pair by PIN over
// the addresses mDNS announced, and the space reaches the device that had none.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/async/runtime.h"
#include "platform/mdns/netns.h"
#include "sync/manager/service.h"
#include "sync/manager/node_process.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::testing {
namespace {

using namespace std::chrono_literals;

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
  workspace::WorkspaceConfig config;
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
  ASSERT_TRUE(a.wait_for("event sync-peer-discovered", id_b, 45s)) << a.transcript();
  ASSERT_TRUE(b.wait_for("event sync-peer-discovered", id_a, 45s)) << b.transcript();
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

// A socket that holds port 5353 without sharing it.
int hold_mdns_port(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5353);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// When discovery cannot start (both wildcard binds of port 5353 are taken), starting sync
// fails with discovery's error rather than running on without it.
TEST(SyncManagerOverMdns, StartFailsWhenDiscoveryCannotBind) {
  if (auto why = test::netns_unavailable()) GTEST_SKIP() << *why;
  test::Network net;
  const std::string ns = net.add_namespace();
  const std::string other = net.add_namespace();
  net.link(ns, "192.0.2.1", other, "192.0.2.2");
  test::TempDir dir;
  test::InNamespace in(ns);
  // Made inside the namespace: the runtime's threads, and every socket they open, are in it.
  async::Runtime runtime{2};
  const int block4 = hold_mdns_port(false), block6 = hold_mdns_port(true);
  ASSERT_GE(block4, 0);
  ASSERT_GE(block6, 0);
  StartOptions o;
  o.data_dir = dir.path() / "data";
  std::filesystem::create_directories(o.data_dir);
  o.device_name = "blocked";
  o.executor = runtime.executor();
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 0);
  auto r = runtime.block_on([](StartOptions o) -> asio::awaitable<std::optional<std::string>> {
    auto start = SyncManager::start(std::move(o));
    auto started = co_await std::move(start);
    if (started) co_return std::nullopt;
    co_return started.error();
  }(std::move(o)));
  ASSERT_TRUE(r) << "start succeeded without discovery";
  EXPECT_EQ(*r, "Failed to create mDNS: Cannot bind to IPv4 or IPv6");
  ::close(block4);
  ::close(block6);
}

}  // namespace
}  // namespace tarv::sync::manager::testing
