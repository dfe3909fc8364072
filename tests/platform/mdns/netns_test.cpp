// Discovery across network namespaces joined by veth pairs: two probe processes find each
// other and see each other expire; the socket set sends one datagram per interface;
// responses from npm multicast-dns are heard, except those with the cache-flush bit;
// a dropped handle falls silent and frees port 5353; blocked wildcard binds fail spawn.
#include "platform/mdns/beacon.h"

#include "netns.h"
#include "platform/async/runtime.h"
#include "platform/mdns/sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <atomic>
#include <mutex>
#include <thread>
#include "test_support/build_paths.h"

namespace tarv::mdns {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::InNamespace;
using test::Network;
using test::NsProcess;

#define SKIP_WITHOUT_NETNS()                                               \
  if (auto why = test::netns_unavailable()) GTEST_SKIP() << *why;

const std::string kProbe = (::tarv::test::binary_dir() / "tools/mdns_probe/mdns_probe").string();

// A plain UDP socket on 0.0.0.0:5353 in the current namespace that has joined the mDNS
// group on one interface; counts what arrives.
class Listener {
 public:
  explicit Listener(const std::string& iface, bool reuse = true) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (reuse) {
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    ::inet_pton(AF_INET, iface.c_str(), &m.imr_interface);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The datagrams that arrive within `limit` from `source`, at most `max`.
  std::vector<std::vector<std::uint8_t>> collect(std::chrono::milliseconds limit, const std::string& source,
                                                 std::size_t max = 100) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < max) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (;;) {
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (source == text && out.size() < max) out.emplace_back(buf, buf + n);
        len = sizeof from;
      }
    }
    return out;
  }

  // Datagrams that arrive within `limit` (polling), at most `max`.
  int count(std::chrono::milliseconds limit, int max = 1000) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (n < max) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[2048];
      while (n < max && ::recv(fd_, buf, sizeof buf, 0) > 0) ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A socket that holds port 5353 without sharing it.
int block_port(bool v6) {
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

struct Heard {
  std::mutex mu;
  std::vector<std::pair<std::string, Peer>> reports;
  PeerCallback callback() {
    return [this](const std::string& id, const Peer& p) {
      std::lock_guard lock(mu);
      reports.emplace_back(id, p);
    };
  }
  std::optional<Peer> last(const std::string& id) {
    std::lock_guard lock(mu);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->first == id) return it->second;
    return std::nullopt;
  }
  bool any(const std::string& id) { return last(id).has_value(); }
};

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool starts_with_word(const std::string& line, const std::string& word, const std::string& id) {
  return line.rfind(word + " " + id, 0) == 0;
}

TEST(MdnsNetns, TwoProbesDiscoverEachOtherDialByIdAndSeeTheExpiry) {
  SKIP_WITHOUT_NETNS();
  Network net;
  const auto a = net.add_namespace(), b = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  NsProcess pa(a, {kProbe, "--dial"});
  NsProcess pb(b, {kProbe, "--dial"});
  auto self = [](NsProcess& p) {
    auto l = p.line_matching([](const std::string& s) { return s.rfind("self ", 0) == 0; }, 10s);
    return l ? l->substr(5) : std::string();
  };
  const std::string ida = self(pa), idb = self(pb);
  ASSERT_EQ(ida.size(), 64u);
  ASSERT_EQ(idb.size(), 64u);

  auto found_b = pa.line_matching([&](const std::string& s) { return starts_with_word(s, "discovered", idb); }, 10s);
  auto found_a = pb.line_matching([&](const std::string& s) { return starts_with_word(s, "discovered", ida); }, 10s);
  ASSERT_TRUE(found_b) << "probe A never heard B";
  ASSERT_TRUE(found_a) << "probe B never heard A";
  EXPECT_NE(found_b->find(" 192.0.2.2:"), std::string::npos) << *found_b;
  EXPECT_NE(found_a->find(" 192.0.2.1:"), std::string::npos) << *found_a;
  // Each dials the other by its id alone, at the addresses discovery found.
  EXPECT_TRUE(pa.line_matching([&](const std::string& s) { return starts_with_word(s, "dialled", idb); }, 10s));
  EXPECT_TRUE(pb.line_matching([&](const std::string& s) { return starts_with_word(s, "dialled", ida); }, 10s));

  // B stops; A forgets it once the expiry age (2.1 s for one peer) has passed since B's
  // last report, at the latest one tick (0.86 s) later.
  const auto stopped = std::chrono::steady_clock::now();
  pb.terminate();
  EXPECT_EQ(pb.wait(), 0);
  auto expired = pa.line_matching([&](const std::string& s) { return starts_with_word(s, "expired", idb); }, 8s);
  ASSERT_TRUE(expired) << "A never reported B's expiry";
  const auto after = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(after, 2100ms + 864ms + 1000ms);  // slack for a loaded machine
  EXPECT_GT(after, 500ms);
}

TEST(MdnsNetns, EachInterfaceSocketGetsOneDatagram) {
  SKIP_WITHOUT_NETNS();
  Network net;
  const auto a = net.add_namespace(), b = net.add_namespace(), c = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  net.link(a, "198.51.100.1", c, "198.51.100.2");
  std::optional<Listener> lb, lc;
  {
    InNamespace in(b);
    lb.emplace("192.0.2.2");
  }
  {
    InNamespace in(c);
    lc.emplace("198.51.100.2");
  }
  async::Runtime rt(2, 1);
  std::optional<Sockets> sockets;
  {
    InNamespace in(a);
    auto s = Sockets::create(rt.executor(), IpClass::V4Only,
                             {asio::ip::make_address_v4("192.0.2.1"), asio::ip::make_address_v4("198.51.100.1")});
    ASSERT_TRUE(s) << s.error().to_string();
    sockets.emplace(std::move(*s));
  }
  ASSERT_EQ(sockets->interface_addrs().size(), 2u);
  const auto query = sender::build_query(dns::Name::parse("_svc123._udp.local.").value());
  rt.block_on(sockets->send(query, IpClass::V4Only));
  // One datagram on each link, and no second one (the wildcard socket sends nothing).
  EXPECT_EQ(lb->count(2s, 1), 1);
  EXPECT_EQ(lc->count(2s, 1), 1);
  EXPECT_EQ(lb->count(300ms), 0);
  EXPECT_EQ(lc->count(300ms), 0);
}

TEST(MdnsNetns, ResponsesFromMulticastDnsAreHeardUnlessFlushed) {
  SKIP_WITHOUT_NETNS();
  const auto interop = ::tarv::test::source_dir() / "tests" / "interop";
  if (!stdfs::exists(interop / "node_modules" / "multicast-dns"))
    GTEST_SKIP() << "npm multicast-dns is not installed: run npm ci in tests/interop";
  Network net;
  const auto a = net.add_namespace(), b = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  async::Runtime rt(2, 1);
  Heard heard;
  std::optional<BeaconHandle> handle;
  {
    InNamespace in(a);
    BeaconBuilder builder("svc123", "me");
    builder.with_callback(heard.callback());
    auto h = spawn(std::move(builder), rt.executor());
    ASSERT_TRUE(h) << h.error().to_string();
    handle.emplace(std::move(*h));
  }
  // Rounds of a flushed announcement followed by a plain one, on the same socket and link,
  // for up to 12 s (a loaded machine may start node slowly): when a plain one is heard, the
  // flushed one before it has arrived too.
  std::string plan = "[";
  for (int i = 0; i < 60; ++i)
    plan += std::string(i ? "," : "") +
            R"({"peer":"flushpeer","port":7001,"addrs":["192.0.2.2"],"txt":["k=v"],"flush":true},)"
            R"({"peer":"nodepeer","port":7002,"addrs":["192.0.2.2"],"txt":["k=v","flag"]})";
  plan += "]";
  NsProcess node(b, {"node", (interop / "mdns_responder.mjs").string(), "192.0.2.2", "_svc123._udp.local", plan});
  ASSERT_TRUE(eventually([&] { return heard.any("nodepeer"); }, 15s)) << "the multicast-dns response was not heard";
  const auto p = *heard.last("nodepeer");
  ASSERT_EQ(p.addrs.size(), 1u);
  EXPECT_EQ(p.addrs[0].first.to_string(), "192.0.2.2");
  EXPECT_EQ(p.addrs[0].second, 7002);
  EXPECT_EQ(p.txt, (TxtMap{{"flag", std::nullopt}, {"k", "v"}}));
  // Let a few more rounds arrive; the flushed announcements among them were all refused.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(heard.any("flushpeer"));
}

TEST(MdnsNetns, DroppedHandleFallsSilentAndFreesThePort) {
  SKIP_WITHOUT_NETNS();
  Network net;
  const auto a = net.add_namespace(), b = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  std::optional<Listener> lb;
  {
    InNamespace in(b);
    lb.emplace("192.0.2.2");
  }
  async::Runtime rt(2, 1);
  {
    std::optional<BeaconHandle> handle;
    {
      InNamespace in(a);
      BeaconBuilder builder("svc123", "me");
      builder.with_addrs(4433, {asio::ip::make_address("192.0.2.1")});
      auto h = spawn(std::move(builder), rt.executor());
      ASSERT_TRUE(h) << h.error().to_string();
      handle.emplace(std::move(*h));
    }
    // Its query (0.7 to 0.77 s) and its answer arrive.
    ASSERT_GE(lb->count(3s, 2), 2);
    handle.reset();
  }
  // Port 5353 in A is free again: a socket that does not share the port can bind it.
  {
    InNamespace in(a);
    EXPECT_TRUE(eventually([] {
      const int fd = block_port(false);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }, 3s)) << "port 5353 still held after the handle was dropped";
  }
  lb->count(100ms);  // whatever was in flight
  // Nothing more within two cycles.
  EXPECT_EQ(lb->count(1600ms), 0);
}

TEST(MdnsNetns, DiscoveryKeepsAnnouncingUnderAFloodOfForeignDatagrams) {
  SKIP_WITHOUT_NETNS();
  Network net;
  const auto a = net.add_namespace(), b = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  std::optional<Listener> lb;
  {
    InNamespace in(b);
    lb.emplace("192.0.2.2");
  }
  async::Runtime rt(2, 1);
  std::optional<BeaconHandle> handle;
  {
    InNamespace in(a);
    BeaconBuilder builder("svc123", "me");
    builder.with_addrs(4433, {asio::ip::make_address("192.0.2.1")});
    auto h = spawn(std::move(builder), rt.executor());
    ASSERT_TRUE(h) << h.error().to_string();
    handle.emplace(std::move(*h));
  }
  // Another service's announcements, as fast as B can send them, for 4 s at most.
  dns::Message foreign;
  foreign.header.response = true;
  foreign.answers.push_back({dns::Name::parse("x._other._udp.local.").value(), dns::kClassIn, 0,
                             dns::Srv{0, 0, 9, dns::Name::parse("x-9.local.").value()}});
  const auto bytes = dns::encode(foreign).value();
  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  std::thread flood([&] {
    InNamespace in(b);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr iface{};
    ::inet_pton(AF_INET, "192.0.2.2", &iface);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    const unsigned char no = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &no, sizeof no);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64; ++i)
        if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++flooded;
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(300ms);
  // An own-record change in the middle of the flood...
  handle->add_addrs(5000, {asio::ip::make_address("192.0.2.1")});
  // ...still reaches the sender, whose timers still fire: its queries go on, and its answer
  // carries the new port.
  bool new_port = false;
  int queries = 0;
  for (const auto& d : lb->collect(3500ms, "192.0.2.1")) {
    auto m = dns::decode(d);
    if (!m) continue;
    if (!m->questions.empty()) ++queries;
    for (const auto& r : m->answers)
      if (const auto* srv = std::get_if<dns::Srv>(&r.data)) new_port |= srv->port == 5000;
  }
  stop = true;
  flood.join();
  EXPECT_GT(flooded.load(), 1000);
  EXPECT_GE(queries, 2) << "the sender went silent under the flood";
  EXPECT_TRUE(new_port) << "the own-record change was crowded out";
}

TEST(MdnsNetns, BlockedWildcardBindsFailSpawn) {
  SKIP_WITHOUT_NETNS();
  Network net;
  const auto a = net.add_namespace(), b = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  async::Runtime rt(2, 1);
  InNamespace in(a);
  const int block4 = block_port(false), block6 = block_port(true);
  ASSERT_GE(block4, 0);
  ASSERT_GE(block6, 0);
  {
    auto h = spawn(BeaconBuilder("svc123", "me"), rt.executor());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "Cannot bind to IPv4 or IPv6");
  }
  ::close(block4);
  ::close(block6);
  // The same start succeeds once the port is free, so the blocks were the cause.
  auto h = spawn(BeaconBuilder("svc123", "me"), rt.executor());
  EXPECT_TRUE(h) << h.error().to_string();
}

}  // namespace
}  // namespace tarv::mdns
