// The mDNS address lookup between two network namespaces joined by a veth pair: what a
// subscriber hears of peers that were heard before it subscribed.
#include "platform/quic/mdns_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/mdns/netns.h"

namespace tarv::quic {
namespace {

using namespace std::chrono_literals;

// A lookup announcing `port` on `addr`, its sockets made inside namespace `ns`.
std::shared_ptr<MdnsAddressLookup> lookup_in(const std::string& ns, const SecretKey& key, const std::string& addr,
                                             std::uint16_t port, async::Runtime& rt) {
  test::InNamespace inside(ns);
  MdnsLookupConfig config;
  config.service_word = "tarvtest";
  config.public_key = key.public_key();
  config.direct_addresses = {{asio::ip::make_address(addr), port}};
  auto made = MdnsAddressLookup::create(std::move(config), rt.executor());
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

// Discovery reports a peer when it is first heard or changes what it announces; the manager
// subscribes only after the lookup has started, and a peer heard in between must still reach
// it, or the device is never shown although its announcements keep arriving.
TEST(MdnsLookup, ASubscriberHearsThePeersKnownBeforeItSubscribed) {
  if (auto why = test::netns_unavailable()) GTEST_SKIP() << *why;
  test::Network net;
  const auto a = net.add_namespace(), b = net.add_namespace();
  net.link(a, "192.0.2.1", b, "192.0.2.2");
  async::Runtime rt(2);
  const auto key_a = SecretKey::generate(), key_b = SecretKey::generate();
  auto on_a = lookup_in(a, key_a, "192.0.2.1", 4001, rt);
  auto on_b = lookup_in(b, key_b, "192.0.2.2", 4002, rt);
  const asio::ip::udp::endpoint where_a(asio::ip::make_address("192.0.2.1"), 4001);

  // B hears A with nobody listening.
  for (int i = 0; i < 200 && on_b->addresses_of(key_a.public_key()).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(on_b->addresses_of(key_a.public_key()), std::vector{where_a}) << "B never heard A";

  struct Seen {
    std::mutex mu;
    std::vector<DiscoveryEvent> events;
  };
  auto seen = std::make_shared<Seen>();  // shared: a report in flight may outlive the test body
  auto sub = on_b->subscribe([seen](const DiscoveryEvent& e) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(e);
  });
  // A keeps announcing the same record, which is no news to B: only the subscription itself
  // can tell the listener of A, and it does so before it returns.
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(seen->events[0].kind, DiscoveryEvent::Kind::Discovered);
  EXPECT_EQ(seen->events[0].endpoint.id, key_a.public_key());
  EXPECT_EQ(seen->events[0].endpoint.addresses, std::vector{where_a});
}

}  // namespace
}  // namespace tarv::quic
