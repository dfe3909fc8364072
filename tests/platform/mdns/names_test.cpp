// Service and instance names, the package's error texts, the TXT limits, the builder's own
// record, and which interface addresses the start picks.
#include "platform/mdns/beacon.h"

#include <gtest/gtest.h>

namespace tarv::mdns {
namespace {

TEST(MdnsNames, ServiceNameByProtocol) {
  EXPECT_EQ(service_name("svc123", Protocol::Udp).value().to_string(), "_svc123._udp.local.");
  EXPECT_EQ(service_name("svc123", Protocol::Tcp).value().to_string(), "_svc123._tcp.local.");
  EXPECT_EQ(instance_name("k7q", service_name("svc123", Protocol::Udp).value()).value().to_string(),
            "k7q._svc123._udp.local.");
}

TEST(MdnsNames, StartUpCheckErrors) {
  struct Case {
    std::string name;
    std::string peer_id;
    std::string text;  // empty: accepted
  };
  const std::string id52(52, 'a');
  // Each label is within the DNS limit of 63 bytes, and so is the whole name: 3 * 64 + 46 = 238
  // bytes with length bytes, plus the root byte. Appending the service name adds 19 more, and 238
  // + 19 + 1 = 258 exceeds the limit of 255, so only the joining step can fail.
  const std::string long_ok = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(45, 'd');
  // The service label gains a leading underscore, so 62 characters fill the 63-byte label exactly
  // and 63 overflow it. The peer ID of 64 characters is one too long as a single label.
  const Case cases[] = {
      {"svc123", id52, ""},
      {std::string(62, 'n'), "p", ""},
      {std::string(63, 'n'), "p", "Cannot construct service name from name '" + std::string(63, 'n') + "' and protocol '_udp'"},
      {"svc123", std::string(64, 'p'), "Cannot construct name from peer ID " + std::string(64, 'p')},
      {"svc123", long_ok, "Cannot append service name '_svc123._udp.local.' to peer ID"},
  };
  for (const auto& c : cases) {
    auto r = check_names(c.name, Protocol::Udp, c.peer_id);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.peer_id;
    } else {
      ASSERT_FALSE(r) << c.peer_id;
      EXPECT_EQ(r.error().to_string(), c.text);
      // The underlying cause is kept apart from the text, so it must be present as well.
      EXPECT_FALSE(r.error().source().empty());
    }
  }
  EXPECT_EQ((BeaconError{BeaconError::Sockets{SocketError{SocketError::Kind::NoSocket}}}.to_string()),
            "Cannot bind to IPv4 or IPv6");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((SocketError{SocketError::Kind::Bind, true}.to_string()), "IPv6: error binding the socket for");
  EXPECT_EQ((SocketError{SocketError::Kind::Bind, false}.to_string()), "IPv4: error binding the socket for");
}

TEST(MdnsNames, TxtLimits) {
  struct Case {
    std::size_t key;
    std::optional<std::size_t> value;
    std::optional<TxtAttributeError> error;
  };
  // With a value, the '=' counts too: 1 + 1 + 253 = 255 fits a TXT string's length byte, and 254
  // makes 256. A key without a value is accepted up to 254. An empty key is refused with or
  // without a value.
  const Case cases[] = {
      {1, 253, std::nullopt},
      {1, 254, TxtAttributeError::TooLong},
      {254, std::nullopt, std::nullopt},
      {255, std::nullopt, TxtAttributeError::TooLong},
      {0, 3, TxtAttributeError::EmptyKey},
      {0, std::nullopt, TxtAttributeError::EmptyKey},
  };
  for (const auto& c : cases) {
    std::optional<std::string> value;
    // An absent value stays nullopt, which is a different attribute from one with an empty value.
    if (c.value) value = std::string(*c.value, 'v');
    auto r = check_txt_attribute(std::string(c.key, 'k'), value);
    if (!c.error)
      EXPECT_TRUE(r) << c.key;
    else
      EXPECT_EQ(r.error(), *c.error) << c.key;
  }
}

TEST(MdnsBuilder, WithAddrsSortsAndRemovesRepeats) {
  BeaconBuilder b("svc123", "me");
  b.with_addrs(7000, {asio::ip::make_address("192.168.1.2"), asio::ip::make_address("192.168.1.2"),
                      asio::ip::make_address("172.16.0.5")});
  // The second call adds to the first instead of replacing it, and the same address under another
  // port is a separate entry.
  b.with_addrs(80, {asio::ip::make_address("2001:db8::1"), asio::ip::make_address("172.16.0.5")});
  const auto& addrs = b.record.at("me").addrs;
  std::vector<std::string> got;
  for (const auto& [a, p] : addrs) got.push_back(a.to_string() + ":" + std::to_string(p));
  // Order is by address, then by port as a number, so 80 precedes 7000 although it was added
  // later; IPv4 sorts before IPv6.
  EXPECT_EQ(got, (std::vector<std::string>{"172.16.0.5:80", "172.16.0.5:7000", "192.168.1.2:7000", "2001:db8::1:80"}));
}

TEST(MdnsInterfaces, UsableAddresses) {
  auto v4 = [](const char* a) { return asio::ip::make_address_v4(a); };
  // Each of the last five entries but one fails for a single reason: eth2 repeats eth0's address,
  // down0 has its first flag false, and ll0 is link-local. The entry "odd" has a loopback address
  // without the loopback flag, so the address itself must be checked too.
  const std::vector<InterfaceAddr> all = {
      {"lo", v4("127.0.0.1"), true, true},
      {"eth0", v4("192.168.1.2"), true, false},
      {"eth1", v4("172.16.0.5"), true, false},
      {"eth2", v4("192.168.1.2"), true, false},
      {"down0", v4("10.9.9.9"), false, false},
      {"ll0", v4("169.254.3.4"), true, false},
      {"odd", v4("127.0.0.9"), true, false},
      {"none", v4("0.0.0.0"), true, false},
  };
  EXPECT_EQ(usable_interface_addrs(all), (std::vector<asio::ip::address_v4>{v4("172.16.0.5"), v4("192.168.1.2")}));
  EXPECT_TRUE(usable_interface_addrs({{"lo", v4("127.0.0.1"), true, true}, {"ll", v4("169.254.0.1"), true, false}}).empty());
}

}  // namespace
}  // namespace tarv::mdns
