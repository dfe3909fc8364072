// The package's UDP sockets on port 5353: one wildcard IPv4 socket, one IPv6 socket and
// one IPv4 socket pinned to each interface address, and the send of one DNS message to
// the multicast group of the right family (every IPv4 message once per interface socket).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dns/message.h"

namespace tarv::mdns {

constexpr std::uint16_t kMdnsPort = 5353;
// What a receiver reads of one datagram; longer announcements are trimmed to fit.
constexpr std::size_t kMaxDatagram = 1472;

asio::ip::address_v4 mdns_group_v4();
asio::ip::address_v6 mdns_group_v6();

enum class IpClass : std::uint8_t { V4Only = 0, V6Only = 1, V4AndV6 = 2, Auto = 3 };

struct SocketError {
  enum class Kind {
    NewSocket,
    ReuseAddress,
    ReusePort,
    Bind,
    MulticastLoop,
    JoinMulticast,
    MulticastTtl,
    NonBlocking,
    FromStd,
    NoSocket,
  };
  Kind kind;
  bool v6 = false;
  std::error_code source;  // the operating system's error; none for NoSocket
  // "IPv6: error binding the socket for"; "Cannot bind to IPv4 or IPv6".
  std::string to_string() const;
};

using UdpSocket = std::shared_ptr<asio::ip::udp::socket>;

// Without an address: the wildcard socket; with one: a socket pinned to that interface.
std::expected<UdpSocket, SocketError> open_ipv4_socket(asio::any_io_executor ex,
                                                       std::optional<asio::ip::address_v4> interface_addr);
std::expected<UdpSocket, SocketError> open_ipv6_socket(asio::any_io_executor ex);

class Sockets {
 public:
  static std::expected<Sockets, SocketError> create(asio::any_io_executor ex, IpClass ip_class,
                                                    const std::vector<asio::ip::address_v4>& interfaces);

  const UdpSocket& v4() const { return v4_; }
  const UdpSocket& v6() const { return v6_; }
  UdpSocket interface_socket(const asio::ip::address_v4& addr) const;
  std::vector<asio::ip::address_v4> interface_addrs() const;

  // Hands every datagram of the message to the system, one after the other; failures are
  // logged, never returned.
  asio::awaitable<void> send(dns::Message message, IpClass target) const;
  // Sends already encoded bytes the same way.
  asio::awaitable<void> send_bytes(std::shared_ptr<const dns::Bytes> bytes, std::size_t q, std::size_t an,
                                   std::size_t ad, IpClass target) const;

  // "Sockets { v4: ..., v6: ..., interface_sockets_v4: {...} }"
  std::string debug_string() const;

 private:
  struct Interfaces {
    mutable std::shared_mutex mu;
    std::map<asio::ip::address_v4, UdpSocket> sockets;
  };
  UdpSocket v4_;
  UdpSocket v6_;
  std::shared_ptr<Interfaces> interfaces_;
};

}  // namespace tarv::mdns
