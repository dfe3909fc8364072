/*
 * Opens the multicast DNS sockets and sends messages through them. Both open functions set
 * options, bind, join the group and end in adopt, which passes the raw descriptor to an asio
 * socket; a required step that fails returns a SocketError naming it. Sockets::create gathers the
 * per-interface IPv4 sockets, then the wildcard sockets the IP class asks for. send encodes a
 * message and hands it to send_bytes, which picks the sockets. Copies of a Sockets share one
 * interface table behind a lock; create allocates that table, so a usable object has to come from
 * there.
 */
#include "platform/mdns/socket.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/mdns/peer.h"

namespace tarv::mdns {
namespace {

constexpr std::string_view kTarget = "mdns_beacon::socket";

// Reads errno, so it has to run before another system call can overwrite the value.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor unless released.
struct Fd {
  // -1 stands for no descriptor, both after a failed socket call and after release. Copying the
  // struct would make two owners close the same number, so it is passed by reference.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The error code is captured while the return value is built, before the caller's Fd goes out of
// scope and its close can change errno.
std::unexpected<SocketError> fail(SocketError::Kind kind, bool v6) {
  return std::unexpected(SocketError{kind, v6, last_error()});
}

// The kernel is told the size of T, so the type of the caller's variable matters: an unsigned char
// is passed as one byte, an unsigned int as four.
template <class T>
bool set_opt(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

std::expected<UdpSocket, SocketError> adopt(asio::any_io_executor ex, Fd& fd, bool v6) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(SocketError::Kind::NonBlocking, v6);
  auto socket = std::make_shared<asio::ip::udp::socket>(ex);
  std::error_code ec;
  socket->assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.fd, ec);
  if (ec) return std::unexpected(SocketError{SocketError::Kind::FromStd, v6, ec});
  // The asio socket owns the descriptor from here on; if Fd kept it too, it would be closed twice.
  // On the error returns above, Fd is still the owner and closes it.
  fd.release();
  return socket;
}

// Uses the error code overload, so a socket whose local endpoint cannot be read is still printed,
// with its descriptor alone.
std::string socket_debug(const UdpSocket& s) {
  if (!s) return "None";
  std::error_code ec;
  auto local = s->local_endpoint(ec);
  return ec ? fmt::format("UdpSocket {{ fd: {} }}", s->native_handle())
            : fmt::format("UdpSocket {{ fd: {}, local: {}:{} }}", s->native_handle(), local.address().to_string(),
                          local.port());
}

}  // namespace

asio::ip::address_v4 mdns_group_v4() { return asio::ip::make_address_v4("224.0.0.251"); }
asio::ip::address_v6 mdns_group_v6() { return asio::ip::make_address_v6("ff02::fb"); }

// Joins the family and the failed step: JoinMulticast with v6 false gives "IPv4: error joining
// multicast". The system's own reason stays in source, so a log that wants it has to add it.
std::string SocketError::to_string() const {
  std::string_view what;
  switch (kind) {
    case Kind::NewSocket: what = ": error creating new socket for"; break;
    case Kind::ReuseAddress: what = ": error setting the reuse address"; break;
    case Kind::ReusePort: what = ": error setting the reuse port"; break;
    case Kind::Bind: what = ": error binding the socket for"; break;
    case Kind::MulticastLoop: what = ": error setting multicast loop"; break;
    case Kind::JoinMulticast: what = ": error joining multicast"; break;
    case Kind::MulticastTtl: what = ": error setting the multicast ttl"; break;
    case Kind::NonBlocking: what = ": error setting the socket to non-blocking mode"; break;
    case Kind::FromStd: what = ": error creating a UDP socket from a standard socket"; break;
    // Neither family could be opened, so this returns without a family prefix and v6 is ignored.
    case Kind::NoSocket: return "Cannot bind to IPv4 or IPv6";
  }
  return std::string(v6 ? "IPv6" : "IPv4") + std::string(what);
}

// Every step but the pinning is required: a failure returns at once and fd closes the
// half-configured socket.
std::expected<UdpSocket, SocketError> open_ipv4_socket(asio::any_io_executor ex,
                                                       std::optional<asio::ip::address_v4> interface_addr) {
  using K = SocketError::Kind;
  Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return fail(K::NewSocket, false);
  const int one = 1;
  // Both reuse options have to be set before bind. The wildcard and interface sockets all use the
  // same port, as may another mDNS program on the host, and bind would otherwise fail because the
  // address is in use.
  if (!set_opt(fd.fd, SOL_SOCKET, SO_REUSEADDR, one)) return fail(K::ReuseAddress, false);
  if (!set_opt(fd.fd, SOL_SOCKET, SO_REUSEPORT, one)) return fail(K::ReusePort, false);
  in_addr iface{};
  // to_uint gives host byte order while the socket structures want network order. The same value
  // serves bind, the group membership and the pinning; INADDR_ANY leaves the interface of the
  // membership to the system.
  iface.s_addr = htonl(interface_addr ? interface_addr->to_uint() : INADDR_ANY);
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(kMdnsPort);
  bind_to.sin_addr = iface;
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof(bind_to)) != 0) return fail(K::Bind, false);
  const unsigned char loop = 1;
  if (!set_opt(fd.fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop)) return fail(K::MulticastLoop, false);
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(mdns_group_v4().to_uint());
  mreq.imr_interface = iface;
  if (!set_opt(fd.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, mreq)) return fail(K::JoinMulticast, false);
  // Joining the group concerns receiving; this option selects the interface for outgoing
  // multicast. A failure is only logged and the socket is still returned.
  if (interface_addr && !set_opt(fd.fd, IPPROTO_IP, IP_MULTICAST_IF, iface)) {
    detail::log(log::Level::Warn, kTarget, "pin_multicast_failed",
                fmt::format("could not pin multicast to interface {}: {}", interface_addr->to_string(),
                            last_error().message()),
                log::Field("message", "could not pin multicast to interface"));
  }
  const unsigned char ttl = 16;
  if (!set_opt(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl)) return fail(K::MulticastTtl, false);
  return adopt(std::move(ex), fd, false);
}

std::expected<UdpSocket, SocketError> open_ipv6_socket(asio::any_io_executor ex) {
  using K = SocketError::Kind;
  Fd fd{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return fail(K::NewSocket, true);
  const int one = 1;
  if (!set_opt(fd.fd, SOL_SOCKET, SO_REUSEADDR, one)) return fail(K::ReuseAddress, true);
  if (!set_opt(fd.fd, SOL_SOCKET, SO_REUSEPORT, one)) return fail(K::ReusePort, true);
  sockaddr_in6 bind_to{};
  bind_to.sin6_family = AF_INET6;
  bind_to.sin6_port = htons(kMdnsPort);
  bind_to.sin6_addr = in6addr_any;
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof(bind_to)) != 0) return fail(K::Bind, true);
  // Unlike the one-byte IPv4 option above, this one takes an unsigned int.
  const unsigned int loop = 1;
  if (!set_opt(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop)) return fail(K::MulticastLoop, true);
  ipv6_mreq mreq{};
  // to_bytes is already in network order, so the 16 bytes are copied without a swap.
  const auto group = mdns_group_v6().to_bytes();
  std::copy(group.begin(), group.end(), mreq.ipv6mr_multiaddr.s6_addr);
  // Index 0 lets the system choose the interface, so the group is joined on one interface, not on
  // each.
  mreq.ipv6mr_interface = 0;
  if (!set_opt(fd.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, mreq)) return fail(K::JoinMulticast, true);
  return adopt(std::move(ex), fd, true);
}

// Interface sockets are best effort; the wildcard sockets decide success. On an error return, set
// is destroyed and the sockets opened so far close with it.
std::expected<Sockets, SocketError> Sockets::create(asio::any_io_executor ex, IpClass ip_class,
                                                    const std::vector<asio::ip::address_v4>& interfaces) {
  Sockets set;
  set.interfaces_ = std::make_shared<Interfaces>();
  // Runs whatever ip_class says, so V6Only can also end up with IPv4 interface sockets. No lock is
  // needed, as nobody else holds the table yet.
  for (const auto& addr : interfaces) {
    auto s = open_ipv4_socket(ex, addr);
    if (s) {
      detail::log(log::Level::Debug, kTarget, "interface_socket_created",
                  "Created interface-specific socket for " + addr.to_string(),
                  log::Field("message", "Created interface-specific socket"));
      // An address listed twice is opened twice, and the later socket replaces the earlier one.
      set.interfaces_->sockets[addr] = std::move(*s);
    } else {
      detail::log(log::Level::Warn, kTarget, "interface_socket_failed",
                  fmt::format("Failed to create interface socket for {}: {}", addr.to_string(), s.error().to_string()),
                  log::Field("message", "Failed to create interface socket"), log::Field("source", s.error().source.message()));
    }
  }
  auto open4 = [&]() -> std::expected<void, SocketError> {
    auto s = open_ipv4_socket(ex, std::nullopt);
    if (!s) return std::unexpected(s.error());
    set.v4_ = std::move(*s);
    return {};
  };
  auto open6 = [&]() -> std::expected<void, SocketError> {
    auto s = open_ipv6_socket(ex);
    if (!s) return std::unexpected(s.error());
    set.v6_ = std::move(*s);
    return {};
  };
  switch (ip_class) {
    case IpClass::V4Only:
      if (auto ok = open4(); !ok) return std::unexpected(ok.error());
      break;
    case IpClass::V6Only:
      if (auto ok = open6(); !ok) return std::unexpected(ok.error());
      break;
    case IpClass::V4AndV6:
      if (auto ok = open4(); !ok) return std::unexpected(ok.error());
      if (auto ok = open6(); !ok) return std::unexpected(ok.error());
      break;
    // One family is enough. Both are tried, and the one that fails leaves its pointer null: with
    // no IPv6 on the host, v4_ is set, v6_ is null and create succeeds.
    case IpClass::Auto: {
      auto a = open4();
      auto b = open6();
      if (!a && !b) return std::unexpected(SocketError{SocketError::Kind::NoSocket, false, {}});
      break;
    }
  }
  return set;
}

// Gives null when no socket is stored for the address. The result shares ownership, so the socket
// outlives the lock.
UdpSocket Sockets::interface_socket(const asio::ip::address_v4& addr) const {
  std::shared_lock lock(interfaces_->mu);
  auto it = interfaces_->sockets.find(addr);
  return it == interfaces_->sockets.end() ? nullptr : it->second;
}

std::vector<asio::ip::address_v4> Sockets::interface_addrs() const {
  std::shared_lock lock(interfaces_->mu);
  std::vector<asio::ip::address_v4> out;
  for (const auto& [a, s] : interfaces_->sockets) out.push_back(a);
  return out;
}

std::string Sockets::debug_string() const {
  std::string ifs;
  {
    // The lock guards the table alone and is dropped before v4_ and v6_ are formatted.
    std::shared_lock lock(interfaces_->mu);
    for (const auto& [a, s] : interfaces_->sockets)
      ifs += fmt::format("{}{}: {}", ifs.empty() ? "" : ", ", a.to_string(), socket_debug(s));
  }
  return fmt::format("Sockets {{ v4: {}, v6: {}, interface_sockets_v4: {{{}}} }}", socket_debug(v4_),
                     socket_debug(v6_), ifs);
}

// A message that cannot be encoded is logged and dropped, and the caller's await ends normally.
asio::awaitable<void> Sockets::send(dns::Message message, IpClass target) const {
  auto bytes = dns::encode(message);
  if (!bytes) {
    detail::log(log::Level::Warn, kTarget, "serialize_failed", "error serializing mDNS: " + bytes.error(),
                log::Field("message", "error serializing mDNS"));
    co_return;
  }
  auto shared = std::make_shared<const dns::Bytes>(std::move(*bytes));
  // The three counts serve the log lines only, since send_bytes sees nothing but encoded bytes.
  auto sending = send_bytes(shared, message.questions.size(), message.answers.size(), message.additionals.size(), target);
  co_await std::move(sending);
}

// With at least one interface socket and a target other than V6Only, the bytes go out through
// every interface socket and the wildcard IPv4 socket stays unused. Otherwise at most one wildcard
// socket sends. bytes is held by value so that the buffer view below stays valid across each
// suspension.
asio::awaitable<void> Sockets::send_bytes(std::shared_ptr<const dns::Bytes> bytes, std::size_t q, std::size_t an,
                                          std::size_t ad, IpClass target) const {
  const auto buffer = asio::buffer(*bytes);
  const asio::ip::udp::endpoint to_v4(mdns_group_v4(), kMdnsPort);
  const asio::ip::udp::endpoint to_v6(mdns_group_v6(), kMdnsPort);
  std::size_t count;
  {
    std::shared_lock lock(interfaces_->mu);
    count = interfaces_->sockets.size();
  }
  if (count != 0 && target != IpClass::V6Only) {
    std::map<asio::ip::address_v4, UdpSocket> copy;
    {
      // A shared_mutex must be unlocked by the thread that locked it, but a coroutine may resume
      // on another one. So the table is copied under the lock and walked without it, and the
      // copied pointers keep the sockets alive during the sends.
      std::shared_lock lock(interfaces_->mu);
      copy = interfaces_->sockets;
    }
    detail::log(log::Level::Debug, kTarget, "multi_interface_send",
                fmt::format("Using multi-interface mode for IPv4 sending, {} interfaces available", copy.size()),
                log::Field("message", "Using multi-interface mode for IPv4 sending"));
    std::size_t sent = 0;
    for (const auto& [addr, socket] : copy) {
      std::error_code ec;
      // redirect_error stores a failure in ec instead of throwing, so one failing interface does
      // not stop the rest. Each send finishes before the next starts.
      auto sending = socket->async_send_to(buffer, to_v4, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(sending);
      if (ec) {
        detail::log(log::Level::Error, kTarget, "interface_send_failed",
                    fmt::format("error sending mDNS on interface {}: {}", addr.to_string(), ec.message()),
                    log::Field("message", "error sending mDNS on interface"));
      } else {
        ++sent;
        detail::log(log::Level::Debug, kTarget, "interface_sent", fmt::format("sent {} bytes on interface", bytes->size()),
                    log::Field("message", "sent bytes on interface"), log::Field("addr", addr.to_string()),
                    log::Field("q", q), log::Field("an", an), log::Field("ad", ad));
      }
    }
    if (sent == 0)
      detail::log(log::Level::Error, kTarget, "no_interface_sent",
                  "failed to send mDNS on any IPv4 interface in multi-interface mode",
                  log::Field("message", "failed to send mDNS on any IPv4 interface in multi-interface mode"));
    // Reached even if every IPv4 send failed. Auto does not qualify, so in this mode it sends over
    // IPv4 only.
    if (target == IpClass::V4AndV6 && v6_) {
      std::error_code ec;
      auto sending = v6_->async_send_to(buffer, to_v6, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(sending);
      if (ec)
        detail::log(log::Level::Warn, kTarget, "v6_send_failed", "error sending mDNS on IPv6: " + ec.message(),
                    log::Field("message", "error sending mDNS on IPv6"));
      else
        detail::log(log::Level::Debug, kTarget, "v6_sent", fmt::format("sent {} bytes on IPv6", bytes->size()),
                    log::Field("message", "sent bytes on IPv6"), log::Field("q", q), log::Field("an", an),
                    log::Field("ad", ad));
    }
    co_return;
  }
  UdpSocket socket;
  asio::ip::udp::endpoint to;
  // A target naming one family gets that family's socket, open or not. The other targets take IPv4
  // when it is open and fall back to IPv6 when it is not.
  if (target == IpClass::V6Only) {
    socket = v6_;
    to = to_v6;
  } else if (target == IpClass::V4Only) {
    socket = v4_;
    to = to_v4;
  } else if (v4_) {
    socket = v4_;
    to = to_v4;
  } else {
    socket = v6_;
    to = to_v6;
  }
  // Happens when the family was never opened, for example a V6Only send on a set created as
  // V4Only.
  if (!socket) {
    detail::log(log::Level::Warn, kTarget, "no_socket_for_target", "no socket for the send target, nothing sent",
                log::Field("message", "no socket for the send target"));
    co_return;
  }
  std::error_code ec;
  auto sending = socket->async_send_to(buffer, to, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(sending);
  if (ec)
    detail::log(log::Level::Warn, kTarget, "send_failed", "error sending mDNS: " + ec.message(),
                log::Field("message", "error sending mDNS"));
  else
    detail::log(log::Level::Debug, kTarget, "sent", fmt::format("sent {} bytes", bytes->size()),
                log::Field("message", "sent bytes"), log::Field("q", q), log::Field("an", an), log::Field("ad", ad));
}

}  // namespace tarv::mdns
